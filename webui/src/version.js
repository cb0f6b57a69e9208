import { version } from '../package.json';

// The application's own version, shown in the footer next to the program's: MAJOR.MINOR of the
// package, as the program's --version shows it too.
export const WEBUI_VERSION = `v${version.split('.').slice(0, 2).join('.')}`;

// Heights of the fixed bars; the drawer and the graph area keep clear of them.
export const NAVBAR_HEIGHT = 64;
export const FOOTER_HEIGHT = 30;

// The application's own version, shown in the footer next to the program's.
export const WEBUI_VERSION = 'v2.1';

// Heights of the fixed bars; the drawer and the graph area keep clear of them.
export const NAVBAR_HEIGHT = 64;
export const FOOTER_HEIGHT = 30;

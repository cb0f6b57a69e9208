import { createTheme } from '@material-ui/core/styles';

// Accent of the charts' first trace and of the device check boxes.
export const ACCENT = '#FF7A00';
// The accent where it carries text (device titles, chart titles, buttons): the same hue darkened
// to 4.9:1 on white, where the light accent reaches only 2.6:1.
export const ACCENT_TEXT = '#B35600';

// The marks of an active alarm: lines and shading on the charts, the mark of a channel's row, and
// a text colour that keeps 6.6:1 on white and 5.7:1 on the alarm background.
export const ALARM = '#d32f2f';
export const ALARM_TEXT = '#b71c1c';
export const ALARM_BACKGROUND = '#fdecea';

const theme = createTheme({
  palette: {
    primary: { main: '#0033cc', light: '#605eff', dark: '#000c9a', contrastText: '#ffffff' },
    secondary: { main: '#FFAE00', light: '#ffe04b', dark: '#c67f00', contrastText: '#ffffff' },
    error: { main: '#f44336', light: '#e57373', dark: '#d32f2f', contrastText: '#ffffff' },
    background: { paper: '#ffffff', default: '#fafafa' },
    text: {
      primary: 'rgba(0, 0, 0, 0.87)',
      secondary: 'rgba(0, 0, 0, 0.54)',
      disabled: 'rgba(0, 0, 0, 0.38)',
      hint: 'rgba(0, 0, 0, 0.38)',
    },
  },
});

export default theme;

import { createTheme } from '@material-ui/core/styles';

// Accent of device titles and charts.
export const ACCENT = '#FF7A00';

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

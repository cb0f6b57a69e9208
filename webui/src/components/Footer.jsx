import React from 'react';
import { makeStyles } from '@material-ui/core/styles';
import { FOOTER_HEIGHT, WEBUI_VERSION } from '../version';

const useStyles = makeStyles((theme) => ({
  footer: {
    position: 'fixed',
    left: 0,
    right: 0,
    bottom: 0,
    height: FOOTER_HEIGHT,
    padding: '0 20px',
    boxSizing: 'border-box',
    display: 'flex',
    justifyContent: 'space-between',
    alignItems: 'center',
    backgroundColor: '#0033CC',
    color: '#ffffff',
    fontSize: 'small',
    zIndex: theme.zIndex.drawer + 2,
  },
  versions: { fontSize: 'x-small', marginLeft: 4 },
}));

// version: data of the last "version" message; empty until one has arrived.
export default function Footer({ version }) {
  const classes = useStyles();
  const core = (version && version.core) || '';
  return (
    <footer className={classes.footer}>
      <span>
        © KVO Instruments
        <span className={classes.versions}>
          ({core}/{WEBUI_VERSION})
        </span>
      </span>
      <span>Messweg 7 · 99999 Beispielstadt</span>
    </footer>
  );
}

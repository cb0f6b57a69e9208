import React from 'react';
import AppBar from '@material-ui/core/AppBar';
import Toolbar from '@material-ui/core/Toolbar';
import Typography from '@material-ui/core/Typography';
import { makeStyles } from '@material-ui/core/styles';
import Logo from './Logo';
import { NAVBAR_HEIGHT } from '../version';

const useStyles = makeStyles((theme) => ({
  appBar: { height: NAVBAR_HEIGHT, zIndex: theme.zIndex.drawer + 2 },
  toolbar: { height: NAVBAR_HEIGHT, minHeight: NAVBAR_HEIGHT },
  brand: {
    flexGrow: 1,
    height: '60%',
    paddingRight: 20,
    display: 'flex',
    alignItems: 'center',
  },
  logo: { height: '100%', marginRight: 10 },
}));

export default function Navbar(props) {
  const classes = useStyles();
  console.log(props);
  return (
    <AppBar position="fixed" color="primary" className={classes.appBar}>
      <Toolbar className={classes.toolbar}>
        <div className={classes.brand}>
          <Logo className={classes.logo} />
          <Typography variant="h6" component="span">
            Dataloggers and measuring instruments
          </Typography>
        </div>
      </Toolbar>
    </AppBar>
  );
}

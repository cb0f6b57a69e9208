// Root component: owns the websocket connection and the version information, and picks the view by
// route. The footer shows on every path.
import React, { useEffect, useState } from 'react';
import { useDispatch } from 'react-redux';
import { Redirect, Route, Switch } from 'react-router-dom';
import { makeStyles } from '@material-ui/core/styles';
import { Connection, wsAddress } from '../connection';
import { wsMessage } from '../messages';
import { createBatcher } from '../batch';
import { connection as connectionAction } from '../redux/actions';
import Navbar from './Navbar';
import Footer from './Footer';
import SensorList from './SensorList';
import GraphView from './GraphView';
import { forgetFills, loadModules, startHistory } from '../history';

const useStyles = makeStyles({
  root: { display: 'flex', flexDirection: 'row' },
});

export default function App() {
  const classes = useStyles();
  const dispatch = useDispatch();
  const [version, setVersion] = useState({});

  useEffect(() => {
    const batcher = createBatcher(dispatch);
    const connection = new Connection({
      url: wsAddress(window.location, import.meta.env.DEV),
      onMessage: (text) => wsMessage(text, batcher.dispatch, setVersion),
      onState: (state) => {
        batcher.flush();
        dispatch(connectionAction(state));
        // The program may have restarted, with or without recordings.
        if (state === 'connected') {
          forgetFills();
          loadModules();
        }
      },
    });
    startHistory(dispatch, import.meta.env.DEV);
    connection.start();
    return () => {
      connection.stop();
      batcher.stop();
    };
  }, [dispatch]);

  return (
    <div className={classes.root}>
      <Switch>
        <Route exact path="/">
          <Redirect to="/live" />
        </Route>
        <Route exact path="/live">
          <Navbar />
          <SensorList />
          <GraphView />
        </Route>
      </Switch>
      <Footer version={version} />
    </div>
  );
}

// The bar that says the page has lost its link to the program. The values and charts under it are
// the last ones received and not current; it goes away as soon as a connection opens again. It
// sits above the charts in the page's flow, so it covers no title and no button.
import React from 'react';
import { useSelector } from 'react-redux';
import { makeStyles } from '@material-ui/core/styles';

const useStyles = makeStyles((theme) => ({
  banner: {
    margin: '0 10px 8px',
    padding: '8px 20px',
    backgroundColor: theme.palette.error.dark,
    color: theme.palette.error.contrastText,
    fontWeight: 'bold',
    boxShadow: '0 2px 4px rgba(0, 0, 0, 0.3)',
  },
  detail: { fontWeight: 'normal', marginLeft: 12 },
}));

export const LOST_TEXT = 'Connection lost — reconnecting…';
export const UNREACHABLE_TEXT = 'No connection to the program — retrying…';

export default function ConnectionBanner() {
  const classes = useStyles();
  const lost = useSelector((state) => state.link === 'lost');
  const everOnline = useSelector((state) => state.everOnline);
  if (!lost) return null;
  return (
    <div className={classes.banner} role="alert" data-banner="">
      {everOnline ? LOST_TEXT : UNREACHABLE_TEXT}
      <span className={classes.detail}>
        {everOnline ? 'The values shown are the last received, not current ones.' : 'Is Tervano running?'}
      </span>
    </div>
  );
}

// What to do when the page has no module to show: plug one in, or, for a module that is plugged in
// but cannot be opened, install the udev rule. Shown above the tile grid.
import React from 'react';
import { useSelector } from 'react-redux';
import Paper from '@material-ui/core/Paper';
import Typography from '@material-ui/core/Typography';
import { makeStyles } from '@material-ui/core/styles';

const useStyles = makeStyles((theme) => ({
  hint: { margin: '10px 10px 16px', padding: '16px 20px', maxWidth: 760 },
  warning: { borderLeft: `4px solid ${theme.palette.secondary.main}` },
  path: { fontFamily: 'monospace', overflowWrap: 'anywhere' },
  commands: { margin: '8px 0 0', padding: 8, background: '#f4f4f4', fontSize: 13, overflowX: 'auto' },
}));

const RULE_COMMANDS = [
  'sudo cp packaging/udev/70-tervano.rules /etc/udev/rules.d/',
  'sudo udevadm control --reload-rules',
  'sudo udevadm trigger',
].join('\n');

export default function NoModuleHint() {
  const classes = useStyles();
  // Only once the program has sent its list over the open connection: an empty list before that
  // says nothing yet.
  const online = useSelector((state) => state.link === 'online' && state.listed);
  const empty = useSelector((state) => Object.keys(state.dev_list).length === 0);
  const inaccessible = useSelector((state) => state.inaccessible);
  if (!online) return null;
  if (inaccessible.length > 0) {
    return (
      <Paper className={`${classes.hint} ${classes.warning}`} data-hint="inaccessible" role="status">
        <Typography variant="h6">
          {inaccessible.length === 1 ? 'A module is plugged in but cannot be opened' : 'Modules are plugged in but cannot be opened'}
        </Typography>
        <ul>
          {inaccessible.map(({ path, reason }) => (
            <li key={path}>
              <span className={classes.path}>{path}</span>
              {reason ? `: ${reason}` : ''}
            </li>
          ))}
        </ul>
        <Typography variant="body2">
          Your user may not open the module. Install the udev rule 70-tervano.rules (the Debian package installs it) and
          plug the module in again; from the source tree, as root:
        </Typography>
        <pre className={classes.commands}>{RULE_COMMANDS}</pre>
        <Typography variant="body2">
          With the rule installed, another program may hold the module: only one at a time can talk to it.
        </Typography>
      </Paper>
    );
  }
  if (!empty) return null;
  return (
    <Paper className={classes.hint} data-hint="no-module" role="status">
      <Typography variant="h6">No module connected</Typography>
      <Typography variant="body2">
        Plug a data-logger module into a USB port of this computer. It shows up here within a second, with a chart for
        each of its channels.
      </Typography>
    </Paper>
  );
}

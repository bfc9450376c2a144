'use strict';
// The Error for how monotap ended, or null where it ended normally (status 0).

function exitError(result) {
  if (result.spawnError) {
    const error = new Error(`monotap could not be started: ${result.spawnError.message}`);
    error.cause = result.spawnError;
    return error;
  }
  let error;
  if (result.message !== null) error = new Error(result.message);
  else if (result.signal) error = new Error(`monotap was ended by signal ${result.signal}`);
  else if (result.code !== 0) error = new Error(`monotap exited with status ${result.code} without an error line`);
  else return null;
  error.exitCode = result.code;
  error.signal = result.signal;
  return error;
}

// The Error for a monotap that ended before it said "ready".
function startError(result) {
  const error = exitError(result);
  if (error) return error;
  const ended = new Error('monotap exited with status 0 before it was ready');
  ended.exitCode = 0;
  ended.signal = null;
  return ended;
}

module.exports = { exitError, startError };

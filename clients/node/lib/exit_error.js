'use strict';
// The MonotapError for how monotap ended, or null where it ended normally
// (status 0).

const { MonotapError, codeOfMessage } = require('./errors');

function exitError(result) {
  if (result.spawnError) {
    const cause = result.spawnError;
    return new MonotapError(`monotap could not be started: ${cause.message}`, { code: cause.code, cause });
  }
  const how = { exitCode: result.code, signal: result.signal };
  if (result.message !== null) return new MonotapError(result.message, { ...how, code: codeOfMessage(result.message) });
  if (result.signal) return new MonotapError(`monotap was ended by signal ${result.signal}`, { ...how, code: 'KILLED' });
  if (result.code !== 0) {
    return new MonotapError(`monotap exited with status ${result.code} without an error line`, { ...how, code: 'EXITED' });
  }
  return null;
}

// The MonotapError for a monotap that ended before it said "ready".
function startError(result) {
  return exitError(result) ||
    new MonotapError('monotap exited with status 0 before it was ready', { code: 'EXITED', exitCode: 0 });
}

module.exports = { exitError, startError };

// A look at processes through /proc, for the browser tests: which are
// running, which have ended, and what started them.
import fs from 'node:fs';

// The fields of /proc/PID/stat after the command name: state, ppid, ...
function statFields(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

// Whether the process has ended (a zombie not yet reaped counts as ended).
export function ended(pid) {
  try {
    process.kill(pid, 0);
    return statFields(pid)[0] === 'Z';
  } catch {
    return true;
  }
}

// The process's parent; throws when the process is gone.
export function parentId(pid) {
  return Number(statFields(pid)[1]);
}

// The program that the process's parent runs; throws when either is gone.
export function parentProgram(pid) {
  return fs.readlinkSync(`/proc/${parentId(pid)}/exe`);
}

// The PIDs of the processes running now, for scans of /proc.
export function processIds() {
  return fs.readdirSync('/proc').map(Number).filter(Number.isInteger);
}

// The built server as the browser tests start it: in a folder of the test's,
// on a free loopback port, without the environment's provider keys, API key,
// configuration path or data folder (a fresh user's start).
import { spawn } from 'node:child_process';
import net from 'node:net';

// A port on 127.0.0.1 that nothing listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts `agentPath` in `workDir` and waits until /health answers 200 (30 s).
// `dropEnv` names further variables to leave out; `setEnv` gives variables of
// the test's own (a provider key, a service's address). Returns { base,
// log(), stop() }: log() is what the server printed so far, stop() ends it
// with SIGTERM and waits for it.
export async function startAgent(agentPath, workDir, { dropEnv = [], setEnv = {} } = {}) {
  const port = await freePort();
  const base = 'http://127.0.0.1:' + port;
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/_API_KEY$/.test(k) || k === 'CONFIG_PATH' || k === 'DATA_DIR' || dropEnv.includes(k)) continue;
    env[k] = v;
  }
  Object.assign(env, setEnv);
  env.PORT = String(port);
  const agent = spawn(agentPath, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  agent.stdout.on('data', (d) => { output += d; });
  agent.stderr.on('data', (d) => { output += d; });
  const started = {
    base,
    log: () => output,
    stop: async () => {
      if (agent.exitCode !== null || agent.signalCode !== null) return;
      const exited = new Promise((r) => agent.once('exit', r));
      agent.kill('SIGTERM');
      await exited;
    },
  };
  const end = Date.now() + 30000;
  for (;;) {
    try {
      const res = await fetch(base + '/health');
      if (res.ok) return started;
    } catch (e) {
      // not up yet
    }
    if (agent.exitCode !== null) throw new Error('server exited ' + agent.exitCode + '; log:\n' + output.slice(-4000));
    if (Date.now() > end) {
      await started.stop();
      throw new Error('server not healthy in time; log:\n' + output.slice(-4000));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

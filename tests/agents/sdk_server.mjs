// An A2A peer built with the A2A JavaScript SDK (0.3 line) and a scripted
// executor. Prints its port on the first line of standard output.
// By the user's text:
//   "fail"  -> a working update with a message, then a final "failed" status;
//   "slow"  -> like the default, after 300 ms per piece;
//   other   -> artifact pieces "Hel", "lo" (append), then "completed".
// GET /seen answers the headers of the last /a2a request.
import express from 'express';
import { DefaultRequestHandler, InMemoryTaskStore } from 'a2a-v03/server';
import { jsonRpcHandler, agentCardHandler, UserBuilder } from 'a2a-v03/server/express';

const card = {
  name: 'SDK Peer',
  description: 'scripted peer',
  protocolVersion: '0.3.0',
  version: '1.0.0',
  url: 'http://127.0.0.1/a2a',
  capabilities: { streaming: true, pushNotifications: false },
  defaultInputModes: ['text/plain'],
  defaultOutputModes: ['text/plain'],
  skills: [],
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Executor {
  async execute(ctx, bus) {
    const text = (ctx.userMessage.parts || []).map((p) => p.text || '').join('');
    const taskId = ctx.taskId;
    const contextId = ctx.contextId;
    bus.publish({ kind: 'task', id: taskId, contextId, status: { state: 'submitted' }, history: [ctx.userMessage] });
    const status = (state, msg, final) =>
      bus.publish({
        kind: 'status-update', taskId, contextId, final,
        status: {
          state,
          timestamp: new Date().toISOString(),
          ...(msg !== undefined ? { message: { kind: 'message', role: 'agent', messageId: `a-${Math.random()}`, parts: [{ kind: 'text', text: msg }] } } : {}),
        },
      });
    if (text === 'fail') {
      status('working', 'Using tool: search', false);
      status('failed', 'it broke', true);
      bus.finished();
      return;
    }
    const pieces = ['Hel', 'lo'];
    for (let i = 0; i < pieces.length; i++) {
      if (text === 'slow') await sleep(300);
      bus.publish({
        kind: 'artifact-update', taskId, contextId,
        artifact: { artifactId: 'a1', parts: [{ kind: 'text', text: pieces[i] }] },
        append: i > 0, lastChunk: i === pieces.length - 1,
      });
    }
    status('completed', undefined, true);
    bus.finished();
  }
  async cancelTask() {}
}

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new Executor());
const app = express();
let seen = {};
app.use('/a2a', (req, _res, next) => { seen = req.headers; next(); });
app.use('/a2a', jsonRpcHandler({ requestHandler: handler, userBuilder: UserBuilder.noAuthentication }));
app.use('/.well-known/agent.json', agentCardHandler({ agentCardProvider: handler }));
app.get('/seen', (_req, res) => res.json(seen));
const server = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});

// Drives an A2A server with the A2A JavaScript SDK (0.3 line) and prints one
// JSON line per step: {"step": name, "ok": bool, "value"|"error": ...}.
// Usage: node sdk_client.mjs <base-url> <script-json>
// The script is a list of steps: {"op":"send"|"stream"|"get"|"cancel"|"push_set", ...}.
import { ClientFactory } from 'a2a-v03/client';

const [base, scriptText] = process.argv.slice(2);
const script = JSON.parse(scriptText);

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

const factory = new ClientFactory();
let client;
try {
  client = await factory.createFromUrl(base, '/.well-known/agent.json');
  out({ step: 'card', ok: true });
} catch (e) {
  out({ step: 'card', ok: false, error: String(e && e.message || e) });
  process.exit(0);
}

const vars = {};
const subst = (s) => (typeof s === 'string' ? s.replace(/\$(\w+)/g, (_, k) => vars[k] ?? '') : s);

for (const step of script) {
  const name = step.name || step.op;
  try {
    if (step.op === 'send' || step.op === 'stream') {
      const message = {
        kind: 'message',
        role: 'user',
        messageId: `m-${Math.random().toString(16).slice(2)}`,
        parts: [{ kind: 'text', text: subst(step.text) }],
      };
      const params = { message };
      // This server reads the context id of MessageSendParams.
      if (step.contextId) params.contextId = subst(step.contextId);
      if (step.op === 'send') {
        const result = await client.sendMessage(params);
        if (result.id) vars[name + '_task'] = result.id;
        if (result.contextId) vars[name + '_ctx'] = result.contextId;
        out({ step: name, ok: true, value: result });
      } else {
        const events = [];
        for await (const ev of client.sendMessageStream(params)) {
          events.push(ev);
          if (ev.taskId) vars[name + '_task'] = ev.taskId;
        }
        out({ step: name, ok: true, value: events });
      }
    } else if (step.op === 'get') {
      const params = { id: subst(step.id) };
      if (step.historyLength !== undefined) params.historyLength = step.historyLength;
      out({ step: name, ok: true, value: await client.getTask(params) });
    } else if (step.op === 'cancel') {
      out({ step: name, ok: true, value: await client.cancelTask({ id: subst(step.id) }) });
    } else if (step.op === 'push_set') {
      // The client refuses this call itself when the card lists no push
      // support; its transport sends it as a 0.3 client of another make would.
      const params = { taskId: subst(step.id), pushNotificationConfig: { url: 'http://127.0.0.1:9/hook' } };
      out({ step: name, ok: true, value: await client.transport.setTaskPushNotificationConfig(params) });
    }
  } catch (e) {
    const code = e && e.errorResponse && e.errorResponse.error ? e.errorResponse.error.code : undefined;
    out({ step: name, ok: false, error: String(e && e.message || e), code });
  }
}

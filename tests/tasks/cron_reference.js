// Reads a JSON array of {expr, from (Unix seconds), count} on standard input
// and prints, for each, the next `count` run times (Unix seconds) that npm
// cron-parser computes in the process's local zone (TZ), as a JSON array of
// arrays; an expression it refuses gives null.
const { CronExpressionParser } = require('cron-parser');
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const cases = JSON.parse(input);
  const out = cases.map((c) => {
    try {
      const it = CronExpressionParser.parse(c.expr, { currentDate: new Date(c.from * 1000) });
      const times = [];
      for (let i = 0; i < c.count; i++) times.push(Math.floor(it.next().getTime() / 1000));
      return times;
    } catch (e) {
      return null;
    }
  });
  process.stdout.write(JSON.stringify(out) + "\n");
});

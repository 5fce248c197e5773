// Benchmark harness: the smallest HTTP front that hands the load generator's JSON to nodemailer, as a yardstick.
//
// Environment: PORT (HTTP, loopback), SMTP_HOST, SMTP_PORT (465: TLS from the first byte),
// SMTP_USER, SMTP_PASSWORD, POOL ("1": nodemailer's pool of MAX_CONNECTIONS kept connections),
// NODE_PATH (where nodemailer is installed), NODE_EXTRA_CA_CERTS (the relay's CA).
// Takes what bench/relay.py posts ({from, to, subject, message}); answers
// {"success": true} or {"error": ...}, one request per HTTP message, keep-alive.
'use strict';
const http = require('http');
const nodemailer = require('nodemailer');

const kBodyLimit = 1 << 20;
const port = Number(process.env.SMTP_PORT);
const pooled = process.env.POOL === '1';
const transport = nodemailer.createTransport({
  host: process.env.SMTP_HOST,
  port,
  secure: port === 465,
  auth: { user: process.env.SMTP_USER, pass: process.env.SMTP_PASSWORD },
  authMethod: 'PLAIN',
  pool: pooled,
  maxConnections: Number(process.env.MAX_CONNECTIONS || 16),
  maxMessages: Infinity,
  connectionTimeout: 10000,
  greetingTimeout: 10000,
  socketTimeout: 30000,
});

function reply(res, status, body) {
  const bytes = Buffer.from(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
  res.end(bytes);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > kBodyLimit) {
      reply(res, 413, '{"error": "body too large"}');
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', async () => {
    if (size > kBodyLimit) return;
    try {
      const email = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      await transport.sendMail({
        from: email.from,
        to: email.to,
        subject: email.subject,
        html: email.message,
      });
      reply(res, 200, '{"success": true}');
    } catch (error) {
      reply(res, 200, JSON.stringify({ error: String(error && error.message) }));
    }
  });
});
server.listen(Number(process.env.PORT), '127.0.0.1');
process.on('SIGTERM', () => process.exit(0));

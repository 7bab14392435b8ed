// An S3-compatible object store on loopback for corvan-sync-service's tests, benchmarks and trials.
//
//   node server.js --directory DIR --bucket NAME --access-key-id ID --secret-access-key SECRET
//                  [--region us-east-1] [--port 0]
//
// s3rver keeps the objects in DIR. s3rver itself does not check Signature Version 4, so every request is
// first checked here with AWS's own signer (@smithy/signature-v4): a pre-signed URL (query form) or an
// Authorization header must carry a valid signature of the one known key for this request, and a URL must
// not have expired; anything else is refused with 403 as S3 refuses it. Prints "listening on
// 127.0.0.1:PORT" once it serves, and one line per request on standard error ("METHOD /path STATUS").

'use strict';

const crypto = require('crypto');

// s3rver seals continuation tokens with single DES, which OpenSSL 3 no longer offers by default; three-key
// DES with the same key three times is the same cipher.
for (const name of ['createCipheriv', 'createDecipheriv']) {
  const original = crypto[name];
  crypto[name] = (algorithm, key, iv, ...rest) =>
    algorithm === 'des'
      ? original('des-ede3-cbc', Buffer.concat([key, key, key]), iv, ...rest)
      : original(algorithm, key, iv, ...rest);
}

const S3rver = require('s3rver');
const S3Error = require('s3rver/lib/models/error');
const { DUMMY_ACCOUNT } = require('s3rver/lib/models/account');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Hash } = require('@smithy/hash-node');

function options() {
  const wanted = { directory: '', bucket: '', 'access-key-id': '', 'secret-access-key': '', region: 'us-east-1', port: '0' };
  const args = process.argv.slice(2);
  for (let i = 0; i < args.length; i += 2) {
    const name = args[i].replace(/^--/, '');
    if (!(name in wanted) || i + 1 >= args.length) {
      console.error('server.js: unknown or incomplete option ' + args[i]);
      process.exit(2);
    }
    wanted[name] = args[i + 1];
  }
  for (const name of ['directory', 'bucket', 'access-key-id', 'secret-access-key']) {
    if (!wanted[name]) {
      console.error('server.js: --' + name + ' is required');
      process.exit(2);
    }
  }
  return wanted;
}

const settings = options();
const signer = new SignatureV4({
  service: 's3',
  region: settings.region,
  credentials: { accessKeyId: settings['access-key-id'], secretAccessKey: settings['secret-access-key'] },
  sha256: Hash.bind(null, 'sha256'),
  uriEscapePath: false,
  applyChecksum: false,
});

// "20130524T000000Z" as a Date.
function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  return m ? new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6])) : null;
}

function refuse(code, message) {
  throw new S3Error(code, message);
}

// The request as sent: its raw path (not decoded) and its query parameters, decoded once.
function parsed(ctx) {
  const raw = ctx.req.url;
  const question = raw.indexOf('?');
  const path = question < 0 ? raw : raw.slice(0, question);
  const query = {};
  const text = question < 0 ? '' : raw.slice(question + 1);
  for (const part of text.split('&').filter(Boolean)) {
    const equals = part.indexOf('=');
    const name = decodeURIComponent(equals < 0 ? part : part.slice(0, equals));
    query[name] = equals < 0 ? '' : decodeURIComponent(part.slice(equals + 1));
  }
  const [hostname, port] = (ctx.get('host') || '').split(':');
  return { path, query, hostname, port: port ? Number(port) : undefined };
}

function checkScope(credential) {
  const [keyId, date, region, service, terminator] = (credential || '').split('/');
  if (keyId !== settings['access-key-id']) {
    refuse('InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  }
  if (region !== settings.region || service !== 's3' || terminator !== 'aws4_request' || !/^\d{8}$/.test(date || '')) {
    refuse('AuthorizationQueryParametersError', 'The credential scope is not this store\'s.');
  }
}

async function checkPresigned(ctx, request) {
  const q = request.query;
  if (q['X-Amz-Algorithm'] !== 'AWS4-HMAC-SHA256') {
    refuse('AuthorizationQueryParametersError', 'X-Amz-Algorithm only supports "AWS4-HMAC-SHA256"');
  }
  checkScope(q['X-Amz-Credential']);
  const signedAt = amzDate(q['X-Amz-Date']);
  const expires = Number(q['X-Amz-Expires']);
  if (!signedAt || !Number.isInteger(expires) || expires < 1 || expires > 604800) {
    refuse('AuthorizationQueryParametersError', 'X-Amz-Date or X-Amz-Expires is not valid.');
  }
  if (Date.now() > signedAt.getTime() + expires * 1000) {
    refuse('AccessDenied', 'Request has expired');
  }
  const signedHeaders = (q['X-Amz-SignedHeaders'] || '').split(';');
  const headers = { 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' };
  for (const name of signedHeaders) {
    headers[name] = ctx.get(name);
  }
  const rest = {};
  for (const [name, value] of Object.entries(q)) {
    if (!['X-Amz-Algorithm', 'X-Amz-Credential', 'X-Amz-Date', 'X-Amz-Expires', 'X-Amz-SignedHeaders', 'X-Amz-Signature'].includes(name)) {
      rest[name] = value;
    }
  }
  const expected = await signer.presign(
    { method: ctx.method, protocol: 'http:', hostname: request.hostname, port: request.port, path: request.path, query: rest, headers },
    {
      signingDate: signedAt,
      expiresIn: expires,
      signableHeaders: new Set(signedHeaders),
      unsignableHeaders: new Set(['x-amz-content-sha256']),
      unhoistableHeaders: new Set(['x-amz-content-sha256']),
    },
  );
  if (expected.query['X-Amz-Signature'] !== q['X-Amz-Signature']) {
    refuse('SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
  }
}

async function checkHeader(ctx, request) {
  const authorization = ctx.get('authorization');
  const m = /^AWS4-HMAC-SHA256 Credential=([^,]+), ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(authorization);
  if (!m) {
    refuse('AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  checkScope(m[1]);
  const signedAt = amzDate(ctx.get('x-amz-date'));
  if (!signedAt || Math.abs(Date.now() - signedAt.getTime()) > 15 * 60 * 1000) {
    refuse('RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');
  }
  const signedHeaders = m[2].split(';');
  // The payload's hash is the x-amz-content-sha256 a client sends; one that sends none signed an empty
  // payload's hash or UNSIGNED-PAYLOAD (curl's --aws-sigv4 for a download).
  const sent = ctx.get('x-amz-content-sha256');
  const candidates = sent ? [sent] : ['e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', 'UNSIGNED-PAYLOAD'];
  for (const payloadHash of candidates) {
    const headers = { 'x-amz-content-sha256': payloadHash };
    for (const name of signedHeaders) {
      headers[name] = ctx.get(name);
    }
    const unsignable = new Set(signedHeaders.includes('x-amz-content-sha256') ? [] : ['x-amz-content-sha256']);
    const signed = await signer.sign(
      { method: ctx.method, protocol: 'http:', hostname: request.hostname, port: request.port, path: request.path, query: request.query, headers },
      { signingDate: signedAt, signableHeaders: new Set(signedHeaders), unsignableHeaders: unsignable },
    );
    const expected = /Signature=([0-9a-f]{64})/.exec(signed.headers.authorization || '');
    if (expected && expected[1] === m[3]) {
      // s3rver wants to see the header it was signed with.
      ctx.req.headers['x-amz-content-sha256'] = payloadHash;
      return;
    }
  }
  refuse('SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
}

async function verifySignature(ctx, next) {
  const request = parsed(ctx);
  if ('X-Amz-Algorithm' in request.query) {
    await checkPresigned(ctx, request);
  } else if (ctx.get('authorization')) {
    await checkHeader(ctx, request);
  } else {
    refuse('AccessDenied', 'Access Denied');
  }
  return next();
}

async function logRequests(ctx, next) {
  ctx.res.on('finish', () => process.stderr.write(`${ctx.method} ${ctx.req.url.split('?')[0]} ${ctx.res.statusCode}\n`));
  return next();
}

DUMMY_ACCOUNT.createKeyPair(settings['access-key-id'], settings['secret-access-key']);
const server = new S3rver({
  address: '127.0.0.1',
  port: Number(settings.port),
  directory: settings.directory,
  silent: true,
  configureBuckets: [{ name: settings.bucket }],
});
// Checked before s3rver's own routes (which answer the request), after its error and XML handling.
server.middleware.splice(server.middleware.length - 1, 0, verifySignature);
server.middleware.unshift(logRequests);
server.run().then(({ address, port }) => {
  process.stdout.write(`listening on ${address}:${port}\n`);
});
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => server.close().then(() => process.exit(0), () => process.exit(0)));
}

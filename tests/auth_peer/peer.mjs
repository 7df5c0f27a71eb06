// The authorisation servers the login tests sign in at, built on oidc-provider:
//   node peer.mjs store   PORT  the store: authorisation code + PKCE S256 for the public client "quorvia-desktop",
//                               rotating refresh tokens, revocation, plus pairing and the entitlement list
//   node peer.mjs chatgpt PORT  the ChatGPT authorisation service: the device flow and refreshes, with an id token
//                               that carries the account claim
// Sign-in and consent are oidc-provider's own pages (any login and password). Options come from the environment:
// ACCESS_TTL (seconds, default 3600), TOKEN_DELAY_MS (wait before a token answer), ACCOUNT_ID (chatgpt),
// PAIRING_CODE (the one code /api/pairing/redeem accepts, store).
// GET /__peer/stats answers the counts of token requests by grant type.
import { randomUUID } from 'node:crypto';
import Provider from 'oidc-provider';

const [role, portText] = process.argv.slice(2);
const port = Number(portText);
const issuer = `http://127.0.0.1:${port}`;
const accessTtl = Number(process.env.ACCESS_TTL || 3600);
const tokenDelayMs = Number(process.env.TOKEN_DELAY_MS || 0);
const accountId = process.env.ACCOUNT_ID || 'acct-peer-0001';
const ACCOUNT_CLAIM = 'https://api.openai.com/auth';

const stats = { token: {}, revoke: 0, entitlements: 0, redeem: 0 };
const pairingCode = process.env.PAIRING_CODE || '';
const deviceTokens = new Set();
const readJson = async (ctx) => {
  let text = '';
  for await (const chunk of ctx.req) text += chunk;
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const common = {
  ttl: {
    AccessToken: accessTtl,
    RefreshToken: 30 * 24 * 3600,
    AuthorizationCode: 120,
    DeviceCode: 600,
    Grant: 30 * 24 * 3600,
    Interaction: 600,
    Session: 3600,
    IdToken: 3600,
  },
  rotateRefreshToken: () => true,
  issueRefreshToken: (ctx, client, code) =>
    client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access'),
  findAccount: (ctx, id) => ({
    accountId: id,
    claims: () => ({ sub: id, email: `${id}@peer.test`, [ACCOUNT_CLAIM]: { chatgpt_account_id: accountId } }),
  }),
  features: { devInteractions: { enabled: true }, revocation: { enabled: true } },
  pkce: { required: () => true },
  cookies: { keys: ['peer-cookie-key-not-a-secret'] },
};

const configuration =
  role === 'store'
    ? {
        ...common,
        clients: [
          {
            client_id: 'quorvia-desktop',
            application_type: 'native',
            token_endpoint_auth_method: 'none',
            grant_types: ['authorization_code', 'refresh_token'],
            response_types: ['code'],
            // Loopback redirects of a native client match on any port.
            redirect_uris: ['http://127.0.0.1/api/store/oauth/callback', 'http://[::1]/api/store/oauth/callback'],
          },
        ],
        scopes: ['packs:read', 'offline_access'],
        routes: {
          authorization: '/api/auth/oauth2/authorize',
          token: '/api/auth/oauth2/token',
          revocation: '/api/auth/oauth2/revoke',
        },
      }
    : {
        ...common,
        clients: [
          {
            client_id: 'app_EMoamEEZ73f0CkXaXp3hrann',
            application_type: 'native',
            token_endpoint_auth_method: 'none',
            grant_types: ['urn:ietf:params:oauth:grant-type:device_code', 'refresh_token'],
            response_types: [],
            redirect_uris: [],
          },
        ],
        scopes: ['openid', 'profile', 'email', 'offline_access'],
        claims: { openid: ['sub'], email: ['email'], profile: [ACCOUNT_CLAIM] },
        conformIdTokenClaims: false,
        features: { ...common.features, deviceFlow: { enabled: true } },
        routes: { token: '/oauth/token', device_authorization: '/api/accounts/deviceauth/usercode' },
      };

const provider = new Provider(issuer, configuration);

provider.use(async (ctx, next) => {
  if (ctx.method === 'GET' && ctx.path === '/__peer/stats') {
    ctx.body = stats;
    return;
  }
  if (role === 'store' && ctx.path === '/api/pairing/redeem' && ctx.method === 'POST') {
    stats.redeem += 1;
    const body = await readJson(ctx);
    if (!pairingCode || body.code !== pairingCode) {
      ctx.status = 404;
      ctx.body = { error: '配對碼無效或已過期' };
      return;
    }
    const deviceToken = `dev-${randomUUID()}`;
    deviceTokens.add(deviceToken);
    ctx.body = { deviceToken, deviceId: `device-${deviceTokens.size}`, replacedDevices: [], owned: ['pack-peer-1'] };
    return;
  }
  if (role === 'store' && ctx.path === '/api/entitlements' && ctx.method === 'GET') {
    stats.entitlements += 1;
    const header = ctx.get('authorization') || '';
    const token = header.startsWith('Bearer ') ? header.slice(7) : '';
    const found = token && !deviceTokens.has(token) ? await provider.AccessToken.find(token) : undefined;
    if (!deviceTokens.has(token) && (!found || found.isExpired)) {
      ctx.status = 401;
      ctx.body = { error: 'invalid token', needsLogin: true };
      return;
    }
    ctx.body = { entitlements: [{ packId: 'pack-peer-1', title: '測試卡帶' }], account: found ? found.accountId : 'device' };
    return;
  }
  const tokenPath = role === 'store' ? '/api/auth/oauth2/token' : '/oauth/token';
  if (ctx.path === tokenPath && ctx.method === 'POST' && tokenDelayMs > 0) await sleep(tokenDelayMs);
  await next();
  if (ctx.path === tokenPath && ctx.method === 'POST') {
    const grant = (ctx.oidc && ctx.oidc.params && ctx.oidc.params.grant_type) || 'unknown';
    const key = `${grant}:${ctx.status}`;
    stats.token[key] = (stats.token[key] || 0) + 1;
  }
  if (ctx.path === '/api/auth/oauth2/revoke') stats.revoke += 1;
});

provider.listen(port, '127.0.0.1', () => {
  process.stdout.write(`peer ${role} listening on ${issuer}\n`);
});

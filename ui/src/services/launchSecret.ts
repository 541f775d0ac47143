// The per-launch secret that lets this page reach the backend. It arrives once in the
// page's URL (?token=); the page keeps it in memory and in this tab's sessionStorage (so a
// reload of the tab still works) and takes it out of the address bar at once. It is
// presented only on the WebSocket URL and on asset URLs, never as a cookie: a browser
// would send a 127.0.0.1 cookie to every other local service too.

const STORAGE_KEY = 'tarnwheel:launch-token';

export interface SecretPlace {
  location: { pathname: string; search: string; hash: string };
  history: { state: unknown; replaceState(data: unknown, unused: string, url?: string): void };
  storage: Pick<Storage, 'getItem' | 'setItem'> | null;
}

/** Reads the secret from the URL (then removes it there) or, after a reload, from storage. */
export function takeLaunchSecret(place: SecretPlace): string | null {
  const params = new URLSearchParams(place.location.search);
  const fromUrl = params.get('token');
  if (fromUrl) {
    try {
      place.storage?.setItem(STORAGE_KEY, fromUrl);
    } catch {
      /* storage refused (private mode, quota): memory still holds it for this load */
    }
    params.delete('token');
    const rest = params.toString();
    place.history.replaceState(place.history.state, '', place.location.pathname + (rest ? `?${rest}` : '') + place.location.hash);
    return fromUrl;
  }
  try {
    return place.storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

let secret: string | null | undefined;

function sessionStore(): SecretPlace['storage'] {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

/** The secret of this launch, taken from the page's URL on first use. */
export function launchSecret(): string | null {
  if (secret === undefined) {
    secret = typeof window === 'undefined' ? null : takeLaunchSecret({ location: window.location, history: window.history, storage: sessionStore() });
  }
  return secret;
}

/** Tests set the secret directly (undefined: take it from the URL again on next use). */
export function setLaunchSecretForTest(value: string | null | undefined): void {
  secret = value;
}

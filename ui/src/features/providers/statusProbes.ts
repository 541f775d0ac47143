// The login status probes of the model providers page. Each one runs the provider's CLI
// (a status command can take hundreds of megabytes for seconds), so the page runs them one
// at a time and keeps each answer for as long as it is shown; a login or a logout asks
// again.

export interface OAuthStatus {
  loggedIn: boolean;
  detail: string | null;
}

export interface StatusProbes {
  /** The provider's status: the kept answer, or a probe queued behind the running ones.
   *  `fresh` asks again. A failed probe is not kept. */
  get(providerId: string, fresh?: boolean): Promise<OAuthStatus>;
}

export function createStatusProbes(ask: (providerId: string) => Promise<OAuthStatus>): StatusProbes {
  const kept = new Map<string, Promise<OAuthStatus>>();
  let tail: Promise<unknown> = Promise.resolve();
  return {
    get(providerId, fresh = false) {
      const known = kept.get(providerId);
      if (known && !fresh) return known;
      const probe = tail.then(() => ask(providerId));
      tail = probe.catch(() => undefined);
      kept.set(providerId, probe);
      probe.catch(() => {
        if (kept.get(providerId) === probe) kept.delete(providerId);
      });
      return probe;
    },
  };
}

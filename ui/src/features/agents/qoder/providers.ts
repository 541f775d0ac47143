// Qoder's login row on the providers page.
import type { ProviderLogin } from '../../../services/families';

/** Its login reports no usage and has no logout. */
export const QODER_LOGIN: ProviderLogin = { id: 'qoder-oauth', usage: false, logout: false };

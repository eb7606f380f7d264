export interface StandinHandle {
  port: number;
  url: string;
  anonKey: string;
  serviceKey: string;
  config: {
    url: string;
    anonKey: string;
    serviceKey: string;
    issuer: string;
    google: { clientId: string; clientSecret: string; authorizeUrl: string; tokenUrl: string };
  };
  control(method: string, path: string, body?: unknown): Promise<any>;
  latestCode(email: string, type?: string): Promise<string>;
  requests(filter?: Record<string, string>): Promise<any[]>;
  readonly stderr: string;
  stop(): Promise<void>;
}
export function startStandin(options?: { host?: string; env?: Record<string, string>; args?: string[] }): Promise<StandinHandle>;
export function standinForFile(options?: { host?: string; env?: Record<string, string>; args?: string[]; beforeStop?: () => unknown; resetEachTest?: boolean }): StandinHandle;

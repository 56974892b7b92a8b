// Type definitions of velmo-print.js / velmo-print.mjs. The reference is sites.md
// (http://localhost:8765/sites.md).

export type JobState =
  | 'queued' | 'downloading' | 'preparing' | 'waiting_printer' | 'retry_wait' | 'printing'
  | 'sent' | 'printed' | 'error' | 'canceled' | 'denied';

/** A job as sites see it. `created` and `finished` are Unix times in seconds, with a fraction. */
export interface Job {
  id: number;
  state: JobState;
  state_text: string;
  message: string;
  printer: string;
  pages: number;
  copies: number;
  created: number;
  finished: number | null;
  title: string;
  /** true once the job can no longer change. */
  final: boolean;
}

export interface Marker {
  name: string;
  level: number;
  color: string;
}

export interface Printer {
  id: string;
  name: string;
  is_default: boolean;
  info: string;
  direct_pdf: boolean | null;
  ready: boolean | null;
  status: string;
  problems: string[];
  warnings: string[];
  markers: Marker[];
  /**
   * Jobs not finished on this printer, each counted once: the program's own that have not reached the
   * printer yet, the system print queue's (its spooler's count, other programs' and held jobs too) and
   * those sent over the network that are still followed.
   */
  queued: number;
}

export type Wait = 'sent' | 'printed' | false | 'none';

export interface PrintOptions {
  /** http:// or https:// address of a PDF, an image, a text or an HTML page. */
  url?: string;
  /** The document itself; base64 text or a data: URL when a string. */
  data?: Blob | ArrayBuffer | ArrayBufferView | string;
  /** Printer language (ZPL, EPL, TSPL, ESC/POS, DPL) sent untouched; bytes go as raw_base64. */
  raw?: string | Blob | ArrayBuffer | ArrayBufferView;
  raw_base64?: string;
  /** A printer's name or id from printers(); without it the default printer. */
  printer?: string;
  type?: 'pdf' | 'image' | 'text' | 'html' | 'zpl' | 'epl' | 'tspl' | 'escpos' | 'dpl' | 'raw';
  content_type?: string;
  headers?: Record<string, string>;
  title?: string;
  engine?: 'auto' | 'builtin' | 'ipp' | 'raw9100' | 'sumatra';
  wait?: Wait;
  orientation?: 'vertical' | 'horizontal' | 'auto' | 'portrait' | 'landscape';
  copies?: number;
  scale?: 'fit' | 'shrink' | 'none' | 'fill';
  paper?: string;
  pages?: string;
  margins_mm?: number;
  duplex?: 'none' | 'long' | 'short';
  color?: 'color' | 'mono';
  encoding?: 'utf-8' | 'cp866' | 'cp1251' | string;
  /** Idempotency key, up to 128 characters; made by the library when not given. */
  key?: string;
  onProgress?: (job: Job) => void;
}

export interface PrintReply {
  request_id?: unknown;
  status: boolean;
  message: string;
  job_id: number;
  state: JobState;
  /** Present when the print waited (wait other than false / 'none'). */
  job?: Job;
}

export interface PingReply {
  status: true;
  message: 'pong';
  app: string;
  system: string;
  version: string;
  features: string[];
}

export type ConnectionState =
  | 'connecting' | 'pairing' | 'ready' | 'not_running' | 'blocked' | 'denied' | 'file_page' | 'closed';

export interface ConnectionStatus {
  state: ConnectionState;
  message: string;
  code?: string;
  permission?: 'granted' | 'prompt' | 'denied' | 'unknown';
  orNotRunning?: boolean;
}

export interface PairingEvent {
  event?: 'pairing';
  state: 'pending' | 'approved' | 'denied';
  code?: string;
  message?: string;
}

export interface Subscriptions {
  jobs?: boolean;
  printers?: boolean;
}

export interface VelmoPrintOptions {
  port?: number;
  ui?: boolean;
  downloadUrl?: string;
  autoConnect?: boolean;
  onStatus?: (status: ConnectionStatus) => void;
  /** How long a print whose answer was lost waits for the connection to come back (60000 ms). */
  resendWaitMs?: number;
}

export declare class VelmoPrintError extends Error {
  name: 'VelmoPrintError';
  /** The server's reply, when there was one. */
  reply: PrintReply | { status: false; message: string } | null;
  job: Job | null;
  jobId: number | null;
  /** The connection state behind the failure (closed, blocked, denied, …); null for a refused request. */
  state: ConnectionState | 'too_big' | null;
}

export interface VelmoPrintEventMap {
  status: CustomEvent<ConnectionStatus>;
  job: CustomEvent<Job>;
  printer: CustomEvent<Printer>;
  pairing: CustomEvent<PairingEvent>;
}

export declare class VelmoPrint extends EventTarget {
  constructor(options?: VelmoPrintOptions);
  readonly port: number;
  readonly url: string;
  status: ConnectionStatus;
  info: PingReply | null;
  connect(): Promise<VelmoPrint>;
  close(): void;
  ping(): Promise<PingReply>;
  printers(): Promise<Printer[]>;
  printerStatus(printer?: string): Promise<Printer>;
  print(options: PrintOptions): Promise<PrintReply>;
  job(jobId: number): Promise<Job>;
  /** true when cancelled, false when it was too late. */
  cancel(jobId: number): Promise<boolean>;
  jobs(limit?: number): Promise<Job[]>;
  subscribe(kinds: Subscriptions): Promise<Required<Subscriptions>>;
  addEventListener<K extends keyof VelmoPrintEventMap>(
    type: K, listener: (event: VelmoPrintEventMap[K]) => void, options?: boolean | AddEventListenerOptions): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  static Error: typeof VelmoPrintError;
  static TEXT: Record<string, string>;
}

export default VelmoPrint;

declare global {
  interface Window {
    VelmoPrint: typeof VelmoPrint;
    VelmoPrintError: typeof VelmoPrintError;
  }
}

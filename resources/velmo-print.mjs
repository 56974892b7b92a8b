// velmo-print.mjs — the module form of velmo-print.js, for pages and bundlers that import:
//
//   import { VelmoPrint } from '/js/velmo-print.mjs';
//
// Keep velmo-print.js beside it: this module runs that script (which defines the classes on the global
// object) and exports them.
import './velmo-print.js';

export const VelmoPrint = globalThis.VelmoPrint;
export const VelmoPrintError = globalThis.VelmoPrintError;
export default VelmoPrint;

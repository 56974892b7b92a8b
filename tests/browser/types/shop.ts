// A shop's page written against velmo-print.d.ts; `tsc --noEmit` checks it (types.test.mjs). The
// lines marked as expected errors must fail to type-check: a declaration that accepted anything would pass them.
import { VelmoPrint, VelmoPrintError, type Job, type Printer, type PrintReply } from '../../../resources/velmo-print.js';

export async function printInvoiceAndLabel(): Promise<Job | undefined> {
  const tp = new VelmoPrint({ port: 8765, resendWaitMs: 30000 });
  const printers: Printer[] = await tp.printers();
  const zebra = printers.find((p) => p.name.includes('Zebra'));
  const invoice: PrintReply = await tp.print({
    url: 'https://shop.example/invoices/1001.pdf', copies: 2, paper: 'A4', duplex: 'long', key: 'invoice-1001',
    wait: 'printed', onProgress: (job) => console.log(job.state_text, job.message, new Date(job.created * 1000)),
  });
  if (zebra) await tp.print({ printer: zebra.name, raw: '^XA^FDЗдравей^FS^XZ', wait: false });
  await tp.print({ data: new Blob(['%PDF-1.4']), title: 'Поръчка 123' });
  await tp.subscribe({ jobs: true, printers: true });
  tp.addEventListener('printer', (e) => console.log(e.detail.name, e.detail.problems.join(', ')));
  tp.addEventListener('job', (e) => console.log(e.detail.id, e.detail.final));
  tp.addEventListener('status', (e) => console.log(e.detail.state, e.detail.code));
  try {
    await tp.cancel(invoice.job_id);
  } catch (e) {
    if (e instanceof VelmoPrintError) console.log(e.jobId, e.state, e.reply?.message);
  }
  // @ts-expect-error: wait takes 'sent', 'printed', false or 'none'
  await tp.print({ url: 'https://shop.example/a.pdf', wait: 'later' });
  // @ts-expect-error: a job's number is a number
  await tp.job('7');
  // @ts-expect-error: finished may be null
  const finished: number = invoice.job!.finished;
  void finished;
  return invoice.job;
}

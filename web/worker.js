// The playground's worker: compiles and runs away from the page, so that a long run keeps
// the page responsive and the Stop button can end it (by ending the worker).
importScripts('kx-api.js', 'kx.js');

const ready = fetch('kx.wasm').then((r) => r.arrayBuffer()).then((bytes) => openKx(createKx, bytes));

// { id, files, main, input, limits, bins, run }: compiles, and runs when asked and the
// compilation succeeded. Answers { id, compile, run }.
onmessage = async (event) => {
  const job = event.data;
  try {
    const kx = await ready;
    const compile = await kx.compile(job.files, job.main);
    let run = null;
    if (job.run && compile.status === 0) run = await kx.run(compile.binary, job.input, job.limits, job.bins);
    postMessage({ id: job.id, compile: { status: compile.status, messages: compile.messages, size: compile.binary.length }, run });
  } catch (e) {
    // The module stopped (out of memory, say): the page starts a new worker.
    postMessage({ id: job.id, crash: String(e && e.message ? e.message : e) });
  }
};

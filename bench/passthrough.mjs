// The benchmarks' references: a Worker that passes each request to the origin
// and its answer back unchanged; and, under /fixed/NAME, the same answer with
// its body piped through a FixedLengthStream of its own length and nothing
// added, which is what any body that a Worker puts together costs in the
// runtime, before a tail.
async function fixedLength(name, request, env) {
  const answer = await fetch(new URL(name, env.ORIGIN), { headers: request.headers });
  const length = Number(answer.headers.get("Content-Length"));
  if (!answer.body || answer.status !== 200 || !Number.isSafeInteger(length)) return answer;
  return new Response(answer.body.pipeThrough(new FixedLengthStream(length)), answer);
}

export default {
  fetch(request, env) {
    const url = new URL(request.url);
    if (url.pathname.startsWith("/fixed/")) return fixedLength(url.pathname.slice("/fixed/".length), request, env);
    return fetch(new URL(url.pathname.slice(1), env.ORIGIN), { method: request.method, headers: request.headers });
  },
};

// The benchmarks' reference: a Worker that passes each request to the origin
// and its answer back unchanged.
export default {
  fetch(request, env) {
    const url = new URL(request.url);
    return fetch(new URL(url.pathname.slice(1), env.ORIGIN), { method: request.method, headers: request.headers });
  },
};

# The Worker on this machine under workerd, for trying links before a deploy:
#
#   ALLOWED_HOSTS=example.org npx workerd serve local.capnp
#
# serves http://127.0.0.1:8787/ (another address: --socket-addr
# http=127.0.0.1:PORT) from the templates in templates/ beside this file,
# with the secret in secret.txt beside it. ALLOWED_HOSTS, from the
# environment, takes the place of wrangler.toml's [vars] entry; left unset,
# the address rule alone applies. URL_SIGNING_KEY, from the environment too,
# is the vendor's private key (the PEM text), which signed templates need.
using Workerd = import "/workerd/workerd.capnp";

const config :Workerd.Config = (
  services = [
    (name = "edge", worker = .edge),
    # The origin: the folder of templates, read only. Its answers to byte
    # ranges are what the Worker asks of a deployed origin.
    (name = "templates", disk = (path = "templates", writable = false)),
  ],
  sockets = [(name = "http", address = "127.0.0.1:8787", http = (), service = "edge")],
);

const edge :Workerd.Worker = (
  modules = [
    (name = "worker.mjs", esModule = embed "worker.mjs"),
    (name = "link.mjs", esModule = embed "link.mjs"),
    (name = "trailurl-tail.wasm", wasm = embed "trailurl-tail.wasm"),
  ],
  compatibilityDate = "2025-06-01",
  bindings = [
    (name = "ORIGIN", text = "http://templates/"),
    (name = "LINK_SECRET", text = embed "secret.txt"),
    (name = "ALLOWED_HOSTS", fromEnvironment = "ALLOWED_HOSTS"),
    (name = "URL_SIGNING_KEY", fromEnvironment = "URL_SIGNING_KEY"),
  ],
  # Every fetch of the Worker goes to the folder and nowhere else.
  globalOutbound = "templates",
);

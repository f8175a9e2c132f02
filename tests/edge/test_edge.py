"""The per-download servers, asked with curl, from one table of cases:

- --server worker: the Worker through scripts/edge.sh, workerd running
  edge/worker.mjs with the real trailurl-tail.wasm, in front of nginx serving
  templates made by trailurl-tool;
- --server nginx-module: the distribution's nginx with the module
  (edge/nginx/, --module the .so) through scripts/edge-nginx.sh.

Every copy either serves must be byte for byte what `trailurl-tool stamp -o`
makes of the template; links are signed by edge/sign-link.mjs for both. The
copies of signed templates (template --sign-key) are what `stamp -o
--sign-key` makes but for the 64 bytes of their URL's signature, which is
randomized: both must verify under the vendor's public key.

TRAILURL_EDGE_WORKER (a folder with another worker.mjs and link.mjs) runs the
suite against an altered Worker, --module against another build of the
module; the negative controls (control.py) do.

The cases are in the modules of their concern beside this one (edge_*.py),
the harness they share in edge_server.py."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import edge_server  # noqa: E402


if __name__ == "__main__":
    rest = edge_server.configure()
    if edge_server.missing():
        harness.skip_suite("not installed: " + ", ".join(edge_server.missing()))
    # The modules of cases take the settings as they import them.
    from edge_copies import CopyCases  # noqa: E402
    from edge_hosts import AllowedHostsTest, StartTest  # noqa: E402,F401
    from edge_links import LinksTest  # noqa: E402,F401
    from edge_refusals import RefusalCases  # noqa: E402
    from edge_resume import ResumeTest  # noqa: E402,F401
    from edge_rewrites import ModuleTest, RewriteTest  # noqa: E402,F401
    from edge_secrets import SecretTest  # noqa: E402,F401
    from edge_signed import SignedTemplatesTest  # noqa: E402,F401

    class EdgeTest(CopyCases, RefusalCases, edge_server.EdgeTemplates):
        """One edge in front of a folder of templates of every kind."""

    harness.main(argv=rest)

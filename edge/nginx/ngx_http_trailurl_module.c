/*
 * ngx_http_trailurl_module: per-download copies of templates, served as
 * nginx serves files.
 *
 *     location /downloads/ {
 *         trailurl_templates /srv/templates;
 *         trailurl_link_secret_file /etc/nginx/trailurl-secret;
 *         trailurl_allowed_hosts "example.com;shop.example.com";
 *         trailurl_url_signing_key /etc/nginx/trailurl-vendor.key;
 *     }
 *
 * answers GET and HEAD /.../NAME?u=URL&e=EXPIRY&s=MAC (or ?u=URL&e=EXPIRY&g=SIG&s=MAC,
 * a link that carries the URL's signature) with the copy of the template
 * DIR/NAME for URL: the template's bytes with its last K bytes replaced by
 * the tail that the format unit computes (trailurl_tail.h). The link, its
 * reading and its message are the format unit's (trailurl_link.h); the
 * module computes and compares the HMAC-SHA256 with libcrypto. Range,
 * If-Range and the copy's ETag are the format unit's too
 * (trailurl_download.h).
 *
 * The handler takes five steps over one request context in nginx's pool:
 * the link; the template's end (the descriptor from nginx's open file
 * cache, one look at the file and one read of its last bytes); the tail;
 * the header; the body. The body is a file buffer for the template's bytes
 * before the tail (sent by sendfile, or read with directio and aio, as the
 * location says) and a memory buffer of K bytes for the tail; nginx's range
 * filter cuts single ranges across both, and nginx's writer sends them. The
 * module's body filter holds the part after the last byte asked for (or the
 * tail) until the part before it has gone out and the file has passed its
 * one identity check (ngx_http_trailurl_unchanged).
 *
 * Refusals are answered as the Worker answers them, the reason as one line
 * of text, and logged in one line (at info, or at error for the server's
 * faults) without the query, which holds the signatures and the address,
 * and with the path escaped (ngx_http_trailurl_log_text). The secret is read
 * from its file while the configuration is read, and never logged.
 *
 * A signed template's copy carries the signature of its URL: the one that
 * came in the link (g), so that every download of the link is the same
 * bytes with a strong ETag, and no key is needed here; where
 * trailurl_url_signing_key names the vendor's ECDSA P-256 key (read with
 * the configuration like the secret, never logged), g must verify under it
 * (500 otherwise), and a link without g gets a signature made with it per
 * request, whose copy has a weak ETag, as ECDSA signatures differ each
 * time. Without the key and without g such a template is refused, never
 * served unsigned.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "trailurl_download.h"
#include "trailurl_key.h"
#include "trailurl_link.h"
#include "trailurl_tail.h"


#define TRAILURL_KEY_MISMATCH  "URL signing key does not match the link's signature"


typedef struct {
    ngx_str_t   templates;      /* the folder; empty: not a trailurl location */
    ngx_str_t   secret;         /* the key's bytes; data NULL: not set */
    ngx_str_t   allowed_hosts;  /* NUL-terminated; data NULL: not set */
    EVP_PKEY   *signing_key;    /* the vendor's key; NULL: none */
    ngx_flag_t  signing_key_set;
} ngx_http_trailurl_loc_conf_t;


static ngx_int_t ngx_http_trailurl_init(ngx_conf_t *cf);
static ngx_int_t ngx_http_trailurl_init_module(ngx_cycle_t *cycle);
static ngx_int_t ngx_http_trailurl_handler(ngx_http_request_t *r);
static ngx_int_t ngx_http_trailurl_refuse_at(ngx_http_request_t *r, ngx_uint_t status, const char *reason,
    ngx_uint_t level);
static void *ngx_http_trailurl_create_loc_conf(ngx_conf_t *cf);
static char *ngx_http_trailurl_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
static char *ngx_http_trailurl_templates(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_trailurl_secret_file(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_trailurl_allowed_hosts(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static char *ngx_http_trailurl_signing_key(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);


static ngx_command_t ngx_http_trailurl_commands[] = {

    { ngx_string("trailurl_templates"),
      NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_trailurl_templates,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("trailurl_link_secret_file"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_trailurl_secret_file,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("trailurl_allowed_hosts"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_1MORE,
      ngx_http_trailurl_allowed_hosts,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

    { ngx_string("trailurl_url_signing_key"),
      NGX_HTTP_MAIN_CONF|NGX_HTTP_SRV_CONF|NGX_HTTP_LOC_CONF|NGX_CONF_TAKE1,
      ngx_http_trailurl_signing_key,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      NULL },

      ngx_null_command
};


static ngx_http_module_t ngx_http_trailurl_module_ctx = {
    NULL,                                  /* preconfiguration */
    ngx_http_trailurl_init,                /* postconfiguration */
    NULL,                                  /* create main configuration */
    NULL,                                  /* init main configuration */
    NULL,                                  /* create server configuration */
    NULL,                                  /* merge server configuration */
    ngx_http_trailurl_create_loc_conf,     /* create location configuration */
    ngx_http_trailurl_merge_loc_conf       /* merge location configuration */
};


ngx_module_t ngx_http_trailurl_module = {
    NGX_MODULE_V1,
    &ngx_http_trailurl_module_ctx,         /* module context */
    ngx_http_trailurl_commands,            /* module directives */
    NGX_HTTP_MODULE,                       /* module type */
    NULL,                                  /* init master */
    ngx_http_trailurl_init_module,         /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/* Reading a template's end on a descriptor in direct I/O mode: aligned, into
 * one buffer that serves the worker's requests in turn. */
#define TRAILURL_READ_ALIGN  4096
static u_char ngx_http_trailurl_read_buffer[4 * TRAILURL_READ_ALIGN]
    __attribute__((aligned(TRAILURL_READ_ALIGN)));

/* The worker's hash contexts, made once and used by one request at a time:
 * the links' HMAC, keyed for each request with its location's secret, and
 * the ETag's SHA-256. */
static EVP_MAC_CTX  *ngx_http_trailurl_mac;
static EVP_MD_CTX   *ngx_http_trailurl_digest;
static EVP_MD       *ngx_http_trailurl_sha256;

static ngx_http_output_body_filter_pt  ngx_http_next_body_filter;


/* A request for a copy, as the handler's steps fill it in. */
typedef struct {
    trailurl_link_t            link;
    ngx_str_t                  url;        /* u, decoded */
    ngx_str_t                  name;       /* the template's */
    ngx_str_t                  path;
    ngx_open_file_info_t       of;
    ngx_file_info_t            identity;   /* the template's when its end was read */
    off_t                      size;
    off_t                      body_end;   /* where the tail starts */
    size_t                     window;     /* the end's bytes read */
    ngx_int_t                  kind;       /* TRAILURL_COPY_... */
    int                        k;          /* the tail's bytes */
    ngx_chain_t               *rest;       /* held until what comes before is out */
    const char                *reason;     /* why a step refuses; NULL: a failure of the server's own */
    ngx_uint_t                 logged;     /* the reason's fault is logged at error already */
    ngx_str_t                  etag;
    u_char                     end[TRAILURL_TAIL_INPUT];
    u_char                     tail[TRAILURL_TAIL_MAX];
    u_char                     signature[TRAILURL_SIGNATURE_SIZE];
    u_char                     etag_bytes[TRAILURL_ETAG_MAX];
} ngx_http_trailurl_ctx_t;


static ngx_int_t ngx_http_trailurl_add_header(ngx_http_request_t *r, const char *name, ngx_str_t *value,
    ngx_table_elt_t **slot);


/* TEXT as it goes into a log line: control bytes, '"', '\\' and the bytes
 * from 0x7F on as \xHH, as nginx's access log escapes variables, so that no
 * request can end a line or a quoted field early, nor forge one. */
static ngx_str_t
ngx_http_trailurl_log_text(ngx_pool_t *pool, ngx_str_t *text)
{
    static const u_char  hex[] = "0123456789ABCDEF";
    ngx_str_t            out;
    size_t               i, n;
    u_char               c, *p;

    n = 0;
    for (i = 0; i < text->len; i++) {
        c = text->data[i];
        n += (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') ? 4 : 1;
    }
    out.data = ngx_pnalloc(pool, n);
    if (out.data == NULL) {
        ngx_str_set(&out, "?");
        return out;
    }
    for (i = 0, p = out.data; i < text->len; i++) {
        c = text->data[i];
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 0xF];
        } else {
            *p++ = c;
        }
    }
    out.len = n;
    return out;
}


/* The request's log without its handler, which would add the request line
 * and with it the link's signature and address: every line the module writes
 * names no more than the client and the path, and the connection's number
 * ties a failure to the refusal that follows it. */
static ngx_log_t *
ngx_http_trailurl_log(ngx_http_request_t *r, ngx_log_t *log)
{
    *log = *r->connection->log;
    log->handler = NULL;
    return log;
}


/* Logs that CALL failed on the template PATH, with the error ERR. */
static void
ngx_http_trailurl_log_failure(ngx_http_request_t *r, ngx_err_t err, const char *call, ngx_str_t *path)
{
    ngx_log_t  log;
    ngx_str_t  name;

    name = ngx_http_trailurl_log_text(r->pool, path);
    ngx_log_error(NGX_LOG_ERR, ngx_http_trailurl_log(r, &log), err, "trailurl: %s \"%V\" failed", call, &name);
}


/* Answers with the reason as one line of text, as the Worker does, and logs
 * it in one line: at info what the client asked for, at error what is the
 * server's fault (status 500 and above). */
static ngx_int_t
ngx_http_trailurl_refuse(ngx_http_request_t *r, ngx_uint_t status, const char *reason)
{
    return ngx_http_trailurl_refuse_at(r, status, reason,
                                       (status >= NGX_HTTP_INTERNAL_SERVER_ERROR) ? NGX_LOG_ERR : NGX_LOG_INFO);
}


/* The same, logged at LEVEL: a fault already logged at error is logged
 * again at info only. */
static ngx_int_t
ngx_http_trailurl_refuse_at(ngx_http_request_t *r, ngx_uint_t status, const char *reason, ngx_uint_t level)
{
    size_t        len;
    ngx_buf_t    *b;
    ngx_log_t     log;
    ngx_chain_t   out;
    ngx_int_t     rc;
    ngx_str_t     value, uri;

    uri = ngx_http_trailurl_log_text(r->pool, &r->uri);
    ngx_log_error(level, ngx_http_trailurl_log(r, &log), 0,
                  "trailurl: %ui %s, client: %V, uri: \"%V\"", status, reason, &r->connection->addr_text, &uri);

    ngx_str_set(&value, "no-store");
    if (ngx_http_trailurl_add_header(r, "Cache-Control", &value, NULL) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    len = ngx_strlen(reason);
    r->headers_out.status = status;
    r->headers_out.content_length_n = len + 1;
    ngx_str_set(&r->headers_out.content_type, "text/plain; charset=utf-8");
    r->headers_out.content_type_len = sizeof("text/plain") - 1;
    r->allow_ranges = 0;

    b = ngx_create_temp_buf(r->pool, len + 1);
    if (b == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    b->last = ngx_cpymem(b->last, reason, len);
    *b->last++ = '\n';
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    out.buf = b;
    out.next = NULL;
    return ngx_http_output_filter(r, &out);
}


static ngx_int_t
ngx_http_trailurl_empty(ngx_http_request_t *r, ngx_uint_t status)
{
    ngx_int_t  rc;

    r->headers_out.status = status;
    r->headers_out.content_length_n = 0;
    r->allow_ranges = 0;
    r->header_only = 1;
    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK) {
        return rc;
    }
    return ngx_http_send_special(r, NGX_HTTP_LAST);
}


static ngx_int_t
ngx_http_trailurl_add_header(ngx_http_request_t *r, const char *name, ngx_str_t *value,
    ngx_table_elt_t **slot)
{
    ngx_table_elt_t  *h;

    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
        return NGX_ERROR;
    }
    h->hash = 1;
    h->key.data = (u_char *) name;
    h->key.len = ngx_strlen(name);
    h->value = *value;
    if (slot != NULL) {
        *slot = h;
    }
    return NGX_OK;
}


/* How many request header fields are named NAME. */
static ngx_uint_t
ngx_http_trailurl_count_fields(ngx_http_request_t *r, const char *name)
{
    ngx_list_part_t  *part;
    ngx_table_elt_t  *h;
    ngx_uint_t        i, count;
    size_t            len;

    len = ngx_strlen(name);
    count = 0;
    for (part = &r->headers_in.headers.part; part != NULL; part = part->next) {
        h = part->elts;
        for (i = 0; i < part->nelts; i++) {
            if (h[i].key.len == len && ngx_strncasecmp(h[i].key.data, (u_char *) name, len) == 0) {
                count++;
            }
        }
    }
    return count;
}

/* Whether KEY verifies SIGNATURE (r then s) of the message for URL. */
static ngx_int_t
ngx_http_trailurl_verifies(EVP_PKEY *key, const char *url, size_t url_len, const u_char *signature)
{
    EVP_MD_CTX  *md;
    ECDSA_SIG   *sig;
    BIGNUM      *sig_r, *sig_s;
    u_char      *p;
    size_t       n;
    int          der_len, ok;
    u_char       message[TRAILURL_MESSAGE_MAX];
    u_char       der[80];  /* at most 72 for P-256 */

    n = trailurl_signed_message(url, url_len, message);
    sig = ECDSA_SIG_new();
    sig_r = BN_bin2bn(signature, 32, NULL);
    sig_s = BN_bin2bn(signature + 32, 32, NULL);
    if (n == 0 || sig == NULL || sig_r == NULL || sig_s == NULL || ECDSA_SIG_set0(sig, sig_r, sig_s) != 1) {
        ECDSA_SIG_free(sig);
        BN_free(sig_r);
        BN_free(sig_s);
        return NGX_ERROR;
    }
    der_len = i2d_ECDSA_SIG(sig, NULL);
    p = der;
    if (der_len <= 0 || der_len > (int) sizeof(der) || i2d_ECDSA_SIG(sig, &p) != der_len) {
        ECDSA_SIG_free(sig);
        return NGX_ERROR;
    }
    ECDSA_SIG_free(sig);
    md = EVP_MD_CTX_new();
    if (md == NULL) {
        return NGX_ERROR;
    }
    ok = EVP_DigestVerifyInit(md, NULL, ngx_http_trailurl_sha256, NULL, key) == 1
         ? EVP_DigestVerify(md, der, (size_t) der_len, message, n) : -1;
    EVP_MD_CTX_free(md);
    return ok == 1 ? NGX_OK : (ok == 0 ? NGX_DECLINED : NGX_ERROR);
}


/* The one identity of a template's file: whether A and B are the same file
 * unchanged, by its device and inode, its size, and its times of
 * modification and change (any write, truncation or change of times moves
 * the latter). */
static ngx_int_t
ngx_http_trailurl_same_file(const ngx_file_info_t *a, const ngx_file_info_t *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size
           && a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec
           && a->st_ctim.tv_sec == b->st_ctim.tv_sec && a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}


/* The ends of the templates lately read, by the file's identity: a file
 * unchanged since has the same last bytes, so they are read once. An end is
 * kept only once the file's last change is some seconds old, so that no
 * write within the clock's granularity of the read can leave a stale one. */
#define TRAILURL_ENDS       64
#define TRAILURL_END_QUIET  2

typedef struct {
    ngx_file_info_t  identity;
    u_char           end[TRAILURL_TAIL_INPUT];
} ngx_http_trailurl_end_t;

static ngx_http_trailurl_end_t  ngx_http_trailurl_ends[TRAILURL_ENDS];


/* The verdicts on the signed templates lately seen, by the file's identity
 * and the key: a template is checked against the key once per worker, and
 * a mismatch logged at error once. */
typedef struct {
    EVP_PKEY         *key;
    ngx_file_info_t   identity;
    ngx_int_t         verdict;    /* NGX_OK or NGX_DECLINED */
} ngx_http_trailurl_key_verdict_t;

#define TRAILURL_KEY_VERDICTS  16

static ngx_http_trailurl_key_verdict_t  ngx_http_trailurl_key_verdicts[TRAILURL_KEY_VERDICTS];
static ngx_uint_t                       ngx_http_trailurl_key_verdict_next;


/* Whether the signed template whose last N bytes are END (the file FI)
 * was signed with KEY: its record's signature of its own URL verifies
 * under the key. NGX_OK when it was, or for an end that carries no record;
 * NGX_DECLINED when another key signed it; NGX_ERROR when the check could
 * not be made. SEEN says whether the verdict was known before (a mismatch
 * is then logged already). */
static ngx_int_t
ngx_http_trailurl_key_matches(EVP_PKEY *key, const u_char *end, size_t n, ngx_file_info_t *fi, ngx_uint_t *seen)
{
    ngx_uint_t                        i;
    ngx_int_t                         rc;
    const char                       *url;
    size_t                            url_len;
    const u_char                     *signature;
    ngx_http_trailurl_key_verdict_t  *v;

    *seen = 0;
    for (i = 0; i < TRAILURL_KEY_VERDICTS; i++) {
        v = &ngx_http_trailurl_key_verdicts[i];
        if (v->key == key && ngx_http_trailurl_same_file(&v->identity, fi)) {
            *seen = 1;
            return v->verdict;
        }
    }
    signature = trailurl_template_signature(end, n, &url, &url_len);
    if (signature == NULL) {
        return NGX_OK;
    }
    rc = ngx_http_trailurl_verifies(key, url, url_len, signature);
    if (rc != NGX_OK) {
        ERR_clear_error();  /* nothing of it for nginx's TLS code to log */
    }
    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }
    v = &ngx_http_trailurl_key_verdicts[ngx_http_trailurl_key_verdict_next];
    ngx_http_trailurl_key_verdict_next = (ngx_http_trailurl_key_verdict_next + 1) % TRAILURL_KEY_VERDICTS;
    v->key = key;
    v->identity = *fi;
    v->verdict = rc;
    return rc;
}


/* The signature of the message for URL with KEY: r then s, 32 bytes each,
 * from the DER that libcrypto gives. */
static ngx_int_t
ngx_http_trailurl_sign(EVP_PKEY *key, ngx_str_t *url, u_char *signature)
{
    EVP_MD_CTX           *md;
    ECDSA_SIG            *sig;
    const BIGNUM         *sig_r, *sig_s;
    const unsigned char  *p;
    size_t                n, der_len;
    ngx_int_t             rc;
    u_char                message[TRAILURL_MESSAGE_MAX];
    u_char                der[80];  /* at most 72 for P-256 */

    n = trailurl_signed_message((const char *) url->data, url->len, message);
    if (n == 0) {
        return NGX_ERROR;
    }
    md = EVP_MD_CTX_new();
    if (md == NULL) {
        return NGX_ERROR;
    }
    der_len = sizeof(der);
    rc = (EVP_DigestSignInit(md, NULL, ngx_http_trailurl_sha256, NULL, key) == 1
          && EVP_DigestSign(md, der, &der_len, message, n) == 1) ? NGX_OK : NGX_ERROR;
    EVP_MD_CTX_free(md);
    if (rc != NGX_OK) {
        return NGX_ERROR;
    }
    p = der;
    sig = d2i_ECDSA_SIG(NULL, &p, (long) der_len);
    if (sig == NULL) {
        return NGX_ERROR;
    }
    ECDSA_SIG_get0(sig, &sig_r, &sig_s);
    rc = (BN_bn2binpad(sig_r, signature, 32) == 32 && BN_bn2binpad(sig_s, signature + 32, 32) == 32)
         ? NGX_OK : NGX_ERROR;
    ECDSA_SIG_free(sig);
    return rc;
}


/* The links whose signature the configured key verified lately, by their
 * HMAC, which covers the signature and the URL: the worker's own, a fixed
 * table, so that downloads of one link verify it once. */
#define TRAILURL_VERIFIED_SLOTS  256

typedef struct {
    EVP_PKEY  *key;
    u_char     mac[TRAILURL_LINK_MAC_SIZE];
} ngx_http_trailurl_verified_t;

static ngx_http_trailurl_verified_t  ngx_http_trailurl_verified[TRAILURL_VERIFIED_SLOTS];


/* Whether the signature that came in the link is KEY's of its URL: NGX_OK,
 * NGX_DECLINED, or NGX_ERROR. */
static ngx_int_t
ngx_http_trailurl_verify(EVP_PKEY *key, ngx_http_trailurl_ctx_t *ctx)
{
    ngx_http_trailurl_verified_t  *slot;
    ngx_int_t                      rc;

    slot = &ngx_http_trailurl_verified[ctx->link.mac[0] % TRAILURL_VERIFIED_SLOTS];
    if (slot->key == key && ngx_memcmp(slot->mac, ctx->link.mac, TRAILURL_LINK_MAC_SIZE) == 0) {
        return NGX_OK;
    }
    rc = ngx_http_trailurl_verifies(key, (const char *) ctx->url.data, ctx->url.len, ctx->link.signature);
    if (rc != NGX_OK) {
        ERR_clear_error();  /* nothing of it for nginx's TLS code to log */
        return rc;
    }
    slot->key = key;
    ngx_memcpy(slot->mac, ctx->link.mac, TRAILURL_LINK_MAC_SIZE);
    return NGX_OK;
}


/* Reads the template's last WINDOW bytes into the worker's buffer and sets
 * *AT to where they start there: aligned on a descriptor in direct I/O mode.
 * Gives the bytes read, or -1 with errno set. */
static ssize_t
ngx_http_trailurl_read_window(ngx_http_request_t *r, ngx_http_trailurl_ctx_t *ctx, u_char **at)
{
    ngx_http_core_loc_conf_t  *clcf;
    size_t                     align, offset, length;
    ssize_t                    got;
    off_t                      from;

    *at = ngx_http_trailurl_read_buffer;
    if (ctx->window == 0) {
        return 0;
    }
    if (!ctx->of.is_directio) {
        return pread(ctx->of.fd, ngx_http_trailurl_read_buffer, ctx->window, ctx->size - (off_t) ctx->window);
    }
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    align = clcf->directio_alignment > 0 ? (size_t) clcf->directio_alignment : 512;
    if (align > TRAILURL_READ_ALIGN || TRAILURL_READ_ALIGN % align != 0) {
        align = TRAILURL_READ_ALIGN;
    }
    from = (ctx->size - (off_t) ctx->window) & ~((off_t) align - 1);
    offset = (size_t) (ctx->size - (off_t) ctx->window - from);
    length = ((offset + ctx->window + align - 1) / align) * align;
    got = pread(ctx->of.fd, ngx_http_trailurl_read_buffer, length, from);
    if (got < 0) {
        return got;
    }
    *at += offset;
    return (got < (ssize_t) offset) ? 0 : ngx_min(got - (ssize_t) offset, (ssize_t) ctx->window);
}


/* The one check of the template's identity, made before the last bytes of
 * an answer go out: whether the file is still the one whose end made the
 * tail and whose bytes went out. The same size and modification time, and
 * the same time of change (which any write, truncation or change of times
 * moves); or, where only the time of change moved, as when a template is
 * renamed over and the descriptor still reads the old one, its last bytes
 * read again as they were. NGX_OK, NGX_DECLINED (changed), or NGX_ERROR. */
static ngx_int_t
ngx_http_trailurl_unchanged(ngx_http_request_t *r, ngx_http_trailurl_ctx_t *ctx)
{
    ngx_file_info_t  now;
    ssize_t          got;
    u_char          *at;

    if (ngx_fd_info(ctx->of.fd, &now) == NGX_FILE_ERROR) {
        ngx_http_trailurl_log_failure(r, ngx_errno, ngx_fd_info_n, &ctx->path);
        return NGX_ERROR;
    }
    if (ngx_http_trailurl_same_file(&now, &ctx->identity)) {
        return NGX_OK;
    }
    if (ngx_file_size(&now) != ctx->size
        || now.st_mtim.tv_sec != ctx->identity.st_mtim.tv_sec
        || now.st_mtim.tv_nsec != ctx->identity.st_mtim.tv_nsec)
    {
        return NGX_DECLINED;
    }
    got = ngx_http_trailurl_read_window(r, ctx, &at);
    if (got < 0) {
        ngx_http_trailurl_log_failure(r, ngx_errno, "pread()", &ctx->path);
        return NGX_ERROR;
    }
    return ((size_t) got == ctx->window && ngx_memcmp(at, ctx->end, ctx->window) == 0) ? NGX_OK : NGX_DECLINED;
}


/* Step 1, the link: its query read by the link rule, the template's name
 * (the path's last segment as nginx decoded it), the HMAC of its message,
 * compared in constant time, and its expiry. */
static ngx_int_t
ngx_http_trailurl_read_link(ngx_http_request_t *r, ngx_http_trailurl_loc_conf_t *conf,
    ngx_http_trailurl_ctx_t *ctx)
{
    size_t   n, room, digest_len;
    u_char  *p, *message;
    u_char   digest[EVP_MAX_MD_SIZE];

    p = r->uri.data + r->uri.len;
    ctx->name.data = p;
    while (ctx->name.data > r->uri.data && ctx->name.data[-1] != '/') {
        ctx->name.data--;
    }
    ctx->name.len = p - ctx->name.data;

    room = 3 * r->args.len;
    ctx->url.data = ngx_pnalloc(r->pool, room + 1);
    if (ctx->url.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (trailurl_link_query(r->args.data, r->args.len, ctx->url.data, room, &ctx->link) != TRAILURL_LINK_OK
        || !trailurl_link_name(ctx->name.data, ctx->name.len))
    {
        ctx->reason = "malformed link";
        return NGX_HTTP_FORBIDDEN;
    }
    ctx->url.len = ctx->link.url_length;

    room = TRAILURL_LINK_MESSAGE_OVERHEAD + ctx->url.len;
    message = ngx_pnalloc(r->pool, room);
    if (message == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    n = trailurl_link_message(ctx->name.data, ctx->name.len, &ctx->link, ctx->url.data, message, room);
    digest_len = 0;
    if (n == 0
        || EVP_MAC_init(ngx_http_trailurl_mac, conf->secret.data, conf->secret.len, NULL) != 1
        || EVP_MAC_update(ngx_http_trailurl_mac, message, n) != 1
        || EVP_MAC_final(ngx_http_trailurl_mac, digest, &digest_len, sizeof(digest)) != 1
        || digest_len != TRAILURL_LINK_MAC_SIZE)
    {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (CRYPTO_memcmp(digest, ctx->link.mac, TRAILURL_LINK_MAC_SIZE) != 0) {
        ctx->reason = "signature does not match";
        return NGX_HTTP_FORBIDDEN;
    }
    if (ngx_atoof(ctx->link.expiry, ctx->link.expiry_length) <= ngx_time()) {
        ctx->reason = "expired link";
        return NGX_HTTP_FORBIDDEN;
    }
    return NGX_OK;
}


/* Step 2, the template: its descriptor from nginx's open file cache (the
 * body is sent from it too), one look at the file, and one read of its end
 * unless the worker keeps that end for the file unchanged. */
static ngx_int_t
ngx_http_trailurl_read_end(ngx_http_request_t *r, ngx_http_trailurl_loc_conf_t *conf,
    ngx_http_trailurl_ctx_t *ctx)
{
    ngx_http_core_loc_conf_t  *clcf;
    ngx_open_file_info_t      *of;
    ngx_http_trailurl_end_t   *kept;
    ssize_t                    got;
    u_char                    *p, *at;

    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);
    ctx->path.len = conf->templates.len + 1 + ctx->name.len;
    ctx->path.data = ngx_pnalloc(r->pool, ctx->path.len + 1);
    if (ctx->path.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    p = ngx_cpymem(ctx->path.data, conf->templates.data, conf->templates.len);
    *p++ = '/';
    p = ngx_cpymem(p, ctx->name.data, ctx->name.len);
    *p = '\0';

    of = &ctx->of;
    of->read_ahead = clcf->read_ahead;
    of->directio = clcf->directio;
    of->valid = clcf->open_file_cache_valid;
    of->min_uses = clcf->open_file_cache_min_uses;
    of->errors = clcf->open_file_cache_errors;
    of->events = clcf->open_file_cache_events;
    if (ngx_http_set_disable_symlinks(r, clcf, &ctx->path, of) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (ngx_open_cached_file(clcf->open_file_cache, &ctx->path, of, r->pool) != NGX_OK) {
        if (of->err == NGX_ENOENT || of->err == NGX_ENOTDIR || of->err == NGX_ENAMETOOLONG) {
            ctx->reason = "no such template";
            return NGX_HTTP_NOT_FOUND;
        }
        ngx_http_trailurl_log_failure(r, of->err, of->failed, &ctx->path);
        ctx->reason = "template unreadable";
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (!of->is_file) {
        ctx->reason = "no such template";
        return NGX_HTTP_NOT_FOUND;
    }

    /* The cache's size may be older than the file's: the file as it is now,
     * which the check before the answer's end compares with. */
    if (ngx_fd_info(of->fd, &ctx->identity) == NGX_FILE_ERROR) {
        ngx_http_trailurl_log_failure(r, ngx_errno, ngx_fd_info_n, &ctx->path);
        ctx->reason = "template unreadable";
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ctx->size = ngx_file_size(&ctx->identity);
    ctx->window = (ctx->size < TRAILURL_TAIL_INPUT) ? (size_t) ctx->size : TRAILURL_TAIL_INPUT;
    kept = &ngx_http_trailurl_ends[ctx->identity.st_ino % TRAILURL_ENDS];
    if (ngx_http_trailurl_same_file(&kept->identity, &ctx->identity)) {
        ngx_memcpy(ctx->end, kept->end, ctx->window);
        return NGX_OK;
    }
    got = ngx_http_trailurl_read_window(r, ctx, &at);
    if (got < 0) {
        ngx_http_trailurl_log_failure(r, ngx_errno, "pread()", &ctx->path);
        ctx->reason = "template unreadable";
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if ((size_t) got != ctx->window) {
        /* Cut short while it was read: no copy can be said to be of one
         * template. */
        ctx->reason = "template changed";
        return NGX_HTTP_SERVICE_UNAVAILABLE;
    }
    ngx_memcpy(ctx->end, at, ctx->window);
    if (ctx->window > 0 && ctx->identity.st_ctim.tv_sec < ngx_time() - TRAILURL_END_QUIET) {
        kept->identity = ctx->identity;
        ngx_memcpy(kept->end, ctx->end, ctx->window);
    }
    return NGX_OK;
}


/* Step 3, the tail. A signed template's copy carries the signature that
 * came in the link, which must be the configured key's when there is one,
 * or else one that the server makes with its key. */
static ngx_int_t
ngx_http_trailurl_make_tail(ngx_http_request_t *r, ngx_http_trailurl_loc_conf_t *conf,
    ngx_http_trailurl_ctx_t *ctx)
{
    const char  *url, *hosts;
    ngx_int_t    rc;
    int          k;

    url = (const char *) ctx->url.data;
    hosts = (const char *) conf->allowed_hosts.data;
    ctx->kind = TRAILURL_COPY_UNSIGNED;
    k = trailurl_tail(ctx->end, ctx->window, url, ctx->url.len, hosts, NULL, ctx->tail);
    if (k == TRAILURL_SIGNATURE_MISSING && conf->signing_key != NULL) {
        /* A copy that no launcher with the key's public half opens is
         * never served; the mismatch is logged at error once. */
        rc = ngx_http_trailurl_key_matches(conf->signing_key, ctx->end, ctx->window, &ctx->identity, &ctx->logged);
        if (rc == NGX_ERROR) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        if (rc != NGX_OK) {
            ctx->reason = "URL signing key does not match the template";
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    if (k == TRAILURL_SIGNATURE_MISSING) {
        if (ctx->link.has_signature) {
            if (conf->signing_key != NULL) {
                rc = ngx_http_trailurl_verify(conf->signing_key, ctx);
                if (rc == NGX_ERROR) {
                    return NGX_HTTP_INTERNAL_SERVER_ERROR;
                }
                if (rc != NGX_OK) {
                    ctx->reason = TRAILURL_KEY_MISMATCH;
                    return NGX_HTTP_INTERNAL_SERVER_ERROR;
                }
            }
            ngx_memcpy(ctx->signature, ctx->link.signature, TRAILURL_SIGNATURE_SIZE);
            ctx->kind = TRAILURL_COPY_SIGNED_IN_LINK;
        } else if (conf->signing_key == NULL) {
            ctx->reason = "signed template and no URL signing key";
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        } else if (ngx_http_trailurl_sign(conf->signing_key, &ctx->url, ctx->signature) != NGX_OK) {
            ctx->reason = "signing failed";
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        } else {
            ctx->kind = TRAILURL_COPY_SIGNED_PER_REQUEST;
        }
        k = trailurl_tail(ctx->end, ctx->window, url, ctx->url.len, hosts, ctx->signature, ctx->tail);
    }
    if (k == TRAILURL_ADDRESS_REFUSED) {
        ctx->reason = "address refused";
        return NGX_HTTP_BAD_REQUEST;
    }
    if (k == TRAILURL_HOST_NOT_ALLOWED) {
        ctx->reason = "host not allowed";
        return NGX_HTTP_BAD_REQUEST;
    }
    if (k <= 0) {
        ctx->reason = "not a template";
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ctx->k = k;
    ctx->body_end = ctx->size - k;
    return NGX_OK;
}


/* The copy's ETag: a hash of the template's identity (file, size, time of
 * change), the address and a signature that came in the link. */
static ngx_int_t
ngx_http_trailurl_make_etag(ngx_http_request_t *r, ngx_http_trailurl_ctx_t *ctx)
{
    size_t        n, length;
    unsigned int  digest_len;
    u_char       *message;
    u_char        validator[NGX_OFF_T_LEN * 3 + NGX_TIME_T_LEN + 16];
    u_char        digest[EVP_MAX_MD_SIZE];

    n = ngx_sprintf(validator, "%O-%O-%T.%09l", (off_t) ctx->identity.st_ino, ctx->size,
                    ctx->identity.st_mtim.tv_sec, (long) ctx->identity.st_mtim.tv_nsec) - validator;
    message = ngx_pnalloc(r->pool, trailurl_etag_message_size(n, ctx->url.len, (int) ctx->kind));
    if (message == NULL) {
        return NGX_ERROR;
    }
    length = trailurl_etag_message((const char *) validator, n, (const char *) ctx->url.data, ctx->url.len,
                                   ctx->signature, (int) ctx->kind, message);
    digest_len = 0;
    if (EVP_DigestInit_ex(ngx_http_trailurl_digest, ngx_http_trailurl_sha256, NULL) != 1
        || EVP_DigestUpdate(ngx_http_trailurl_digest, message, length) != 1
        || EVP_DigestFinal_ex(ngx_http_trailurl_digest, digest, &digest_len) != 1
        || digest_len < TRAILURL_ETAG_DIGEST_SIZE)
    {
        return NGX_ERROR;
    }
    ctx->etag.data = ctx->etag_bytes;
    ctx->etag.len = trailurl_etag(digest, (int) ctx->kind, (char *) ctx->etag_bytes);
    return NGX_OK;
}


/* Step 4, the header: the copy's fields, and the part of it that Range and
 * If-Range ask for as the Worker answers them; nginx's range filter cuts
 * the one range let through. Sets *SPLIT to where the part of the body
 * that goes out before the check ends. */
static ngx_int_t
ngx_http_trailurl_send_header(ngx_http_request_t *r, ngx_http_trailurl_ctx_t *ctx, off_t *split)
{
    ngx_table_elt_t  *range, *if_range;
    ngx_str_t         value;
    uint64_t          first, last;
    int               answer;
    u_char           *p;

    if (ngx_http_trailurl_make_etag(r, ctx) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = ctx->size;
    r->headers_out.last_modified_time = -1;
    ngx_str_set(&r->headers_out.content_type, "application/octet-stream");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    if (ngx_http_trailurl_add_header(r, "ETag", &ctx->etag, &r->headers_out.etag) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_str_set(&value, "bytes");
    if (ngx_http_trailurl_add_header(r, "Accept-Ranges", &value, NULL) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_str_set(&value, "private");
    if (ngx_http_trailurl_add_header(r, "Cache-Control", &value, NULL) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    value.len = sizeof("attachment; filename=\"\"") - 1 + ctx->name.len;
    value.data = ngx_pnalloc(r->pool, value.len);
    if (value.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_sprintf(value.data, "attachment; filename=\"%V\"", &ctx->name);
    if (ngx_http_trailurl_add_header(r, "Content-Disposition", &value, NULL) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    range = r->headers_in.range;
    if_range = r->headers_in.if_range;
    answer = TRAILURL_RANGE_WHOLE;
    if (range != NULL) {
        answer = trailurl_range(ngx_http_trailurl_count_fields(r, "Range"), (const char *) range->value.data,
                                range->value.len, if_range ? ngx_http_trailurl_count_fields(r, "If-Range") : 0,
                                if_range ? (const char *) if_range->value.data : NULL,
                                if_range ? if_range->value.len : 0, (uint64_t) ctx->size,
                                (const char *) ctx->etag.data, ctx->etag.len, &first, &last);
    }
    /* Decided here: nginx's range filter would compare If-Range again,
     * without the blanks and tabs, and its not-modified filter would fail
     * If-Unmodified-Since for a copy without a modification date, which
     * the Worker, as HTTP says, ignores. */
    r->headers_in.if_range = NULL;
    r->headers_in.if_unmodified_since = NULL;

    if (answer == TRAILURL_RANGE_UNSATISFIABLE) {
        value.data = ngx_pnalloc(r->pool, sizeof("bytes */") - 1 + NGX_OFF_T_LEN);
        if (value.data == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        value.len = ngx_sprintf(value.data, "bytes */%O", ctx->size) - value.data;
        if (ngx_http_trailurl_add_header(r, "Content-Range", &value, NULL) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        r->headers_out.etag = NULL;  /* no 304 or 412 in place of the 416 */
        return ngx_http_trailurl_empty(r, NGX_HTTP_RANGE_NOT_SATISFIABLE);
    }

    *split = ctx->body_end;
    r->allow_ranges = (answer == TRAILURL_RANGE_PART);
    if (r->allow_ranges) {
        /* The range for nginx's range filter: its numbers as they are now,
         * without blanks or tabs. */
        p = ngx_pnalloc(r->pool, sizeof("bytes=-") + 2 * NGX_OFF_T_LEN);
        if (p == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        range->value.data = p;
        range->value.len = ngx_sprintf(p, "bytes=%O-%O", (off_t) first, (off_t) last) - p;
        p[range->value.len] = '\0';
        if ((off_t) last < ctx->body_end) {
            *split = (off_t) last;
        }
    }
    return ngx_http_send_header(r);
}


/* Step 5, the body: the template's bytes up to the last byte asked for or
 * to the tail, whichever comes first, then the rest, once those have gone
 * out and the file is unchanged (the body filter below holds it until
 * then); a subrequest's body goes out whole. */
static ngx_int_t
ngx_http_trailurl_send_body(ngx_http_request_t *r, ngx_http_trailurl_ctx_t *ctx, off_t split)
{
    ngx_buf_t    *first, *rest, *tail;
    ngx_chain_t  *out;
    ngx_file_t   *file;

    out = ngx_pcalloc(r->pool, 3 * sizeof(ngx_chain_t));
    file = ngx_pcalloc(r->pool, sizeof(ngx_file_t));
    tail = ngx_calloc_buf(r->pool);
    if (out == NULL || file == NULL || tail == NULL) {
        return NGX_ERROR;
    }
    file->fd = ctx->of.fd;
    file->name = ctx->path;
    file->directio = ctx->of.is_directio;
    /* nginx's reads of the file buffer (directio, aio) log through it. */
    file->log = ngx_palloc(r->pool, sizeof(ngx_log_t));
    if (file->log == NULL) {
        return NGX_ERROR;
    }
    ngx_http_trailurl_log(r, file->log);

    tail->pos = ctx->tail;
    tail->last = ctx->tail + ctx->k;
    tail->memory = 1;
    tail->last_buf = (r == r->main) ? 1 : 0;
    tail->last_in_chain = 1;
    out[2].buf = tail;

    first = NULL;
    if (split > 0) {
        first = ngx_calloc_buf(r->pool);
        if (first == NULL) {
            return NGX_ERROR;
        }
        first->in_file = 1;
        first->file = file;
        first->file_pos = 0;
        first->file_last = split;
        out[0].buf = first;
    }
    ctx->rest = &out[2];
    if (split < ctx->body_end) {
        rest = ngx_calloc_buf(r->pool);
        if (rest == NULL) {
            return NGX_ERROR;
        }
        rest->in_file = 1;
        rest->file = file;
        rest->file_pos = split;
        rest->file_last = ctx->body_end;
        out[1].buf = rest;
        out[1].next = &out[2];
        ctx->rest = &out[1];
    }
    if (r != r->main) {
        out[0].next = ctx->rest;
        ctx->rest = NULL;
        return ngx_http_output_filter(r, first ? &out[0] : out[0].next);
    }
    ngx_http_set_ctx(r, ctx, ngx_http_trailurl_module);
    return ngx_http_output_filter(r, first ? &out[0] : NULL);
}


static ngx_int_t
ngx_http_trailurl_pending(ngx_http_request_t *r)
{
    return r->buffered || r->postponed || r->connection->buffered || r->aio;
}


/* Holds a copy's rest until nginx has sent what comes before it (nginx's
 * writer calls again as the socket takes more), then checks the template
 * and lets the rest go, or ends the answer short: a template written to in
 * place meanwhile (truncated and written again, say) has the connection
 * closed before the last byte, and the client sees a cut-off download,
 * never a whole copy that is of neither template. */
static ngx_int_t
ngx_http_trailurl_body_filter(ngx_http_request_t *r, ngx_chain_t *in)
{
    ngx_http_trailurl_ctx_t  *ctx;
    ngx_chain_t              *rest;
    ngx_log_t                 log;
    ngx_str_t                 name, uri;
    ngx_int_t                 rc;

    ctx = ngx_http_get_module_ctx(r, ngx_http_trailurl_module);
    if (ctx == NULL || ctx->rest == NULL) {
        return ngx_http_next_body_filter(r, in);
    }
    if (in != NULL || ngx_http_trailurl_pending(r)) {
        rc = ngx_http_next_body_filter(r, in);
        if (rc == NGX_ERROR || ngx_http_trailurl_pending(r)) {
            return rc;
        }
    }
    rest = ctx->rest;
    ctx->rest = NULL;
    rc = ngx_http_trailurl_unchanged(r, ctx);
    if (rc == NGX_DECLINED) {
        name = ngx_http_trailurl_log_text(r->pool, &ctx->path);
        uri = ngx_http_trailurl_log_text(r->pool, &r->uri);
        ngx_log_error(NGX_LOG_ERR, ngx_http_trailurl_log(r, &log), 0,
                      "trailurl: \"%V\" changed during the download, closed before its end, client: %V, uri: \"%V\"",
                      &name, &r->connection->addr_text, &uri);
    }
    if (rc != NGX_OK) {
        return NGX_ERROR;
    }
    return ngx_http_next_body_filter(r, rest);
}


static ngx_int_t
ngx_http_trailurl_handler(ngx_http_request_t *r)
{
    ngx_http_trailurl_loc_conf_t  *conf;
    ngx_http_trailurl_ctx_t       *ctx;
    ngx_str_t                      value;
    ngx_int_t                      rc;
    off_t                          split;

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        rc = ngx_http_discard_request_body(r);
        if (rc != NGX_OK) {
            return rc;
        }
        ngx_str_set(&value, "GET, HEAD");
        if (ngx_http_trailurl_add_header(r, "Allow", &value, NULL) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        return ngx_http_trailurl_refuse(r, NGX_HTTP_NOT_ALLOWED, "method not allowed");
    }
    rc = ngx_http_discard_request_body(r);
    if (rc != NGX_OK) {
        return rc;
    }

    conf = ngx_http_get_module_loc_conf(r, ngx_http_trailurl_module);
    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_trailurl_ctx_t));
    if (ctx == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    rc = ngx_http_trailurl_read_link(r, conf, ctx);
    if (rc == NGX_OK) {
        rc = ngx_http_trailurl_read_end(r, conf, ctx);
    }
    if (rc == NGX_OK) {
        rc = ngx_http_trailurl_make_tail(r, conf, ctx);
    }
    if (rc != NGX_OK) {
        if (ctx->reason != NULL && ctx->logged) {
            return ngx_http_trailurl_refuse_at(r, rc, ctx->reason, NGX_LOG_INFO);
        }
        return ctx->reason ? ngx_http_trailurl_refuse(r, rc, ctx->reason) : rc;
    }

    split = 0;
    rc = ngx_http_trailurl_send_header(r, ctx, &split);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }
    return ngx_http_trailurl_send_body(r, ctx, split);
}


/* The body filter, first in nginx's chain: it acts on copies alone. */
static ngx_int_t
ngx_http_trailurl_init(ngx_conf_t *cf)
{
    ngx_http_next_body_filter = ngx_http_top_body_filter;
    ngx_http_top_body_filter = ngx_http_trailurl_body_filter;
    return NGX_OK;
}


/* The hash contexts, made once in the master process for all its workers. */
static ngx_int_t
ngx_http_trailurl_init_module(ngx_cycle_t *cycle)
{
    OSSL_PARAM  params[2];
    EVP_MAC    *hmac;

    /* What a process keeps by key starts anew with each configuration,
     * whose keys may lie where the last one's lay. */
    ngx_memzero(ngx_http_trailurl_verified, sizeof(ngx_http_trailurl_verified));
    ngx_memzero(ngx_http_trailurl_key_verdicts, sizeof(ngx_http_trailurl_key_verdicts));
    if (ngx_http_trailurl_mac != NULL) {
        return NGX_OK;
    }
    ngx_http_trailurl_sha256 = EVP_MD_fetch(NULL, "SHA256", NULL);
    ngx_http_trailurl_digest = EVP_MD_CTX_new();
    hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
    ngx_http_trailurl_mac = (hmac != NULL) ? EVP_MAC_CTX_new(hmac) : NULL;
    EVP_MAC_free(hmac);
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, "SHA256", 0);
    params[1] = OSSL_PARAM_construct_end();
    if (ngx_http_trailurl_sha256 == NULL || ngx_http_trailurl_digest == NULL || ngx_http_trailurl_mac == NULL
        || EVP_MAC_CTX_set_params(ngx_http_trailurl_mac, params) != 1)
    {
        ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "trailurl: libcrypto has no HMAC-SHA256");
        return NGX_ERROR;
    }
    return NGX_OK;
}


static void *
ngx_http_trailurl_create_loc_conf(ngx_conf_t *cf)
{
    ngx_http_trailurl_loc_conf_t  *conf;

    conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_trailurl_loc_conf_t));
    return conf;
}


static char *
ngx_http_trailurl_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    ngx_http_trailurl_loc_conf_t  *prev = parent;
    ngx_http_trailurl_loc_conf_t  *conf = child;

    if (conf->secret.data == NULL) {
        conf->secret = prev->secret;
    }
    if (conf->allowed_hosts.data == NULL) {
        conf->allowed_hosts = prev->allowed_hosts;
    }
    if (!conf->signing_key_set) {
        conf->signing_key = prev->signing_key;
        conf->signing_key_set = prev->signing_key_set;
    }
    if (conf->allowed_hosts.data == NULL) {
        ngx_str_set(&conf->allowed_hosts, "");
    }
    if (conf->templates.len && conf->secret.data == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "trailurl_templates \"%V\" needs trailurl_link_secret_file", &conf->templates);
        return NGX_CONF_ERROR;
    }
    return NGX_CONF_OK;
}


static char *
ngx_http_trailurl_templates(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_trailurl_loc_conf_t  *tlcf = conf;
    ngx_http_core_loc_conf_t      *clcf;
    ngx_str_t                     *value;

    if (tlcf->templates.len) {
        return "is duplicate";
    }
    value = cf->args->elts;
    tlcf->templates = value[1];
    while (tlcf->templates.len > 1 && tlcf->templates.data[tlcf->templates.len - 1] == '/') {
        tlcf->templates.len--;
    }
    if (tlcf->templates.len == 0) {
        return "needs a folder";
    }
    if (ngx_conf_full_name(cf->cycle, &tlcf->templates, 0) != NGX_OK) {
        return NGX_CONF_ERROR;
    }

    clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
    clcf->handler = ngx_http_trailurl_handler;
    return NGX_CONF_OK;
}


/* The secret: read now, in the master process, which may read what the
 * workers may not, by the rule every reader of a secret file keeps
 * (trailurl_secret: the white space around it dropped, printable ASCII);
 * a file that some reader would take otherwise stops the configuration. */
static char *
ngx_http_trailurl_secret_file(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_trailurl_loc_conf_t  *tlcf = conf;
    ngx_str_t                     *value, name;
    ngx_file_info_t                fi;
    ngx_fd_t                       fd;
    ssize_t                        got;
    size_t                         size, start, length, position;
    u_char                        *data;
    int                            fault;

    if (tlcf->secret.data != NULL) {
        return "is duplicate";
    }
    value = cf->args->elts;
    name = value[1];
    if (ngx_conf_full_name(cf->cycle, &name, 1) != NGX_OK) {
        return NGX_CONF_ERROR;
    }
    fd = ngx_open_file(name.data, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);
    if (fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, ngx_open_file_n " \"%s\" failed", name.data);
        return NGX_CONF_ERROR;
    }
    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR || ngx_file_size(&fi) > TRAILURL_SECRET_MAX) {
        ngx_close_file(fd);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\" is not a secret file of at most %d bytes", name.data,
                           TRAILURL_SECRET_MAX);
        return NGX_CONF_ERROR;
    }
    size = (size_t) ngx_file_size(&fi);
    data = ngx_pnalloc(cf->pool, size + 1);
    if (data == NULL) {
        ngx_close_file(fd);
        return NGX_CONF_ERROR;
    }
    got = (size == 0) ? 0 : read(fd, data, size);
    ngx_close_file(fd);
    if (got < 0 || (size_t) got != size) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "reading \"%s\" failed", name.data);
        return NGX_CONF_ERROR;
    }
    fault = trailurl_secret(data, size, &start, &length, &position);
    if (fault == TRAILURL_SECRET_NOT_PRINTABLE) {
        /* The byte's place, never what it holds. */
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\": at byte %uz: %s", name.data, position + 1,
                           trailurl_secret_reason(fault));
        return NGX_CONF_ERROR;
    }
    if (fault != TRAILURL_SECRET_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\": %s", name.data, trailurl_secret_reason(fault));
        return NGX_CONF_ERROR;
    }
    tlcf->secret.data = data + start;
    tlcf->secret.len = length;
    return NGX_CONF_OK;
}


/* The hosts: one or more arguments, each a list as stamp --allowed-hosts
 * takes it; ';' between them. */
static char *
ngx_http_trailurl_allowed_hosts(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_trailurl_loc_conf_t  *tlcf = conf;
    ngx_str_t                     *value;
    ngx_uint_t                     i;
    size_t                         n;
    u_char                        *p;

    if (tlcf->allowed_hosts.data != NULL) {
        return "is duplicate";
    }
    value = cf->args->elts;
    /* The list joined, and its NUL: as much as the Worker's buffer holds. */
    n = 0;
    for (i = 1; i < cf->args->nelts; i++) {
        n += value[i].len + 1;
    }
    if (n > TRAILURL_HOSTS_CAPACITY) {
        return "is longer than 1023 characters";
    }
    p = ngx_pnalloc(cf->pool, n + 1);
    if (p == NULL) {
        return NGX_CONF_ERROR;
    }
    tlcf->allowed_hosts.data = p;
    for (i = 1; i < cf->args->nelts; i++) {
        if (ngx_strlchr(value[i].data, value[i].data + value[i].len, '\0') != NULL) {
            return "holds a NUL";
        }
        if (i > 1) {
            *p++ = ';';
        }
        p = ngx_cpymem(p, value[i].data, value[i].len);
    }
    *p = '\0';
    tlcf->allowed_hosts.len = p - tlcf->allowed_hosts.data;
    return NGX_CONF_OK;
}


static void
ngx_http_trailurl_free_key(void *data)
{
    EVP_PKEY_free(data);
}


/* The key from its parts, d and the point X then Y: an EC key on P-256
 * whose point is d's; NULL, with REASON set, for parts that are none. */
static EVP_PKEY *
ngx_http_trailurl_key_of(const u_char *d, const u_char *point, const char **reason)
{
    OSSL_PARAM_BLD  *build;
    OSSL_PARAM      *params;
    EVP_PKEY_CTX    *ctx;
    EVP_PKEY        *key;
    BIGNUM          *scalar;
    int              ok;
    u_char           public[1 + TRAILURL_KEY_POINT_SIZE];

    *reason = "the key could not be read";
    public[0] = 0x04;
    ngx_memcpy(public + 1, point, TRAILURL_KEY_POINT_SIZE);
    key = NULL;
    params = NULL;
    scalar = BN_secure_new();
    build = OSSL_PARAM_BLD_new();
    if (scalar != NULL && build != NULL && BN_bin2bn(d, TRAILURL_KEY_SCALAR_SIZE, scalar) != NULL
        && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) == 1
        && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar) == 1
        && OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, public, sizeof(public)) == 1)
    {
        params = OSSL_PARAM_BLD_to_param(build);
    }
    OSSL_PARAM_BLD_free(build);
    BN_clear_free(scalar);
    if (params == NULL) {
        return NULL;
    }
    ctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
    ok = ctx != NULL && EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    if (!ok) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        *reason = "the public key is not a point of the P-256 curve";
        return NULL;
    }
    /* The point must be d's: signatures made with d verify under it. */
    ctx = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
    ok = ctx != NULL && EVP_PKEY_pairwise_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        *reason = "the private key's public key is not its own";
        return NULL;
    }
    return key;
}


/* The vendor's private key file, read now, in the master process, like the
 * secret, by the format unit's rule that trailurl-tool and the Worker
 * follow: PEM PKCS#8 (or "EC PRIVATE KEY") of an ECDSA P-256 key with its
 * public point, one key a file. Neither it nor a part of it is ever
 * logged: the reasons hold nothing of the file. */
static char *
ngx_http_trailurl_signing_key(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_trailurl_loc_conf_t  *tlcf = conf;
    ngx_str_t                     *value, name;
    ngx_pool_cleanup_t            *cln;
    ngx_file_info_t                fi;
    ngx_fd_t                       fd;
    ssize_t                        got;
    size_t                         size;
    EVP_PKEY                      *key;
    const char                    *reason;
    int                            fault;
    u_char                        *text;
    u_char                         d[TRAILURL_KEY_SCALAR_SIZE], point[TRAILURL_KEY_POINT_SIZE];

    if (tlcf->signing_key_set) {
        return "is duplicate";
    }
    value = cf->args->elts;
    name = value[1];
    if (ngx_conf_full_name(cf->cycle, &name, 1) != NGX_OK) {
        return NGX_CONF_ERROR;
    }
    fd = ngx_open_file(name.data, NGX_FILE_RDONLY, NGX_FILE_OPEN, 0);
    if (fd == NGX_INVALID_FILE) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "cannot open the URL signing key \"%s\"", name.data);
        return NGX_CONF_ERROR;
    }
    if (ngx_fd_info(fd, &fi) == NGX_FILE_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, ngx_fd_info_n " \"%s\" failed", name.data);
        ngx_close_file(fd);
        return NGX_CONF_ERROR;
    }
    /* One byte more than a key file may have is enough to refuse it. */
    size = (ngx_file_size(&fi) > TRAILURL_KEY_FILE_MAX) ? TRAILURL_KEY_FILE_MAX + 1 : (size_t) ngx_file_size(&fi);
    text = ngx_pnalloc(cf->temp_pool, size + 1);
    if (text == NULL) {
        ngx_close_file(fd);
        return NGX_CONF_ERROR;
    }
    got = (size == 0) ? 0 : read(fd, text, size);
    ngx_close_file(fd);
    if (got < 0 || (size_t) got != size) {
        ngx_explicit_memzero(text, size);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "reading \"%s\" failed", name.data);
        return NGX_CONF_ERROR;
    }
    fault = trailurl_private_key((const char *) text, size, d, point);
    ngx_explicit_memzero(text, size);
    if (fault != TRAILURL_KEY_OK) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\": %s", name.data, trailurl_key_reason(fault));
        return NGX_CONF_ERROR;
    }
    key = ngx_http_trailurl_key_of(d, point, &reason);
    ngx_explicit_memzero(d, sizeof(d));
    if (key == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\": %s", name.data, reason);
        return NGX_CONF_ERROR;
    }
    cln = ngx_pool_cleanup_add(cf->pool, 0);
    if (cln == NULL) {
        EVP_PKEY_free(key);
        return NGX_CONF_ERROR;
    }
    cln->handler = ngx_http_trailurl_free_key;
    cln->data = key;
    tlcf->signing_key = key;
    tlcf->signing_key_set = 1;
    return NGX_CONF_OK;
}

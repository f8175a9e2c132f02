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
 * answers GET and HEAD /.../NAME?u=URL&e=EXPIRY&s=SIGNATURE with the copy of
 * the template DIR/NAME for URL: the template's bytes with its last K bytes
 * replaced by the tail that the format unit computes (trailurl_tail.h). The
 * link is the one edge/link.mjs defines: s is the lowercase hex HMAC-SHA256,
 * keyed with the secret, of "trailurl-link-1\n" NAME "\n" EXPIRY "\n" URL,
 * where NAME is the last path segment, EXPIRY e as it stands and URL the
 * value of u decoded as a web form (UTF-8).
 *
 * The body is a file buffer for the template's bytes before the tail (sent
 * by sendfile, or read with directio and aio, as the location says) and a
 * memory buffer of K bytes for the tail; nginx's range filter cuts single
 * ranges across both. Both come from one open file: the tail is read with
 * pread from the descriptor that the body is sent from, and the file's
 * identity is checked around that read, and again before the last byte
 * asked for goes out (ngx_http_trailurl_ctx_t).
 *
 * Refusals are answered as the Worker answers them, the reason as one line
 * of text, and logged in one line (at info, or at error for the server's
 * faults) without the query, which holds the signature and the address, and
 * with the path escaped (ngx_http_trailurl_log_text). The secret is read
 * from its file while the configuration is read, and never logged.
 *
 * A signed template's copy carries the signature of its URL, made with the
 * vendor's ECDSA P-256 key that trailurl_url_signing_key names (PEM, read
 * with the configuration like the secret, never logged); without the key
 * such a template is refused, never served unsigned. ECDSA signatures
 * differ each time, so a signed copy's ETag is weak, and If-Range, which
 * compares strongly, never joins the parts of two answers.
 */

#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "trailurl_tail.h"


#define TRAILURL_URL_CAPACITY    4096
#define TRAILURL_HOSTS_CAPACITY  1024
#define TRAILURL_NAME_MAX        255
#define TRAILURL_EXPIRY_MAX      15
#define TRAILURL_PREFIX          "trailurl-link-1\n"


typedef struct {
    ngx_str_t   templates;      /* the folder; empty: not a trailurl location */
    ngx_str_t   secret;         /* the key's bytes; data NULL: not set */
    ngx_str_t   allowed_hosts;  /* NUL-terminated; data NULL: not set */
    EVP_PKEY   *signing_key;    /* the vendor's key; NULL: none */
    ngx_flag_t  signing_key_set;
} ngx_http_trailurl_loc_conf_t;


/* A single byte range of a body, or what else the Range header means. */
typedef enum {
    TRAILURL_WHOLE,
    TRAILURL_RANGE,
    TRAILURL_UNSATISFIABLE
} ngx_http_trailurl_range_e;


static ngx_int_t ngx_http_trailurl_handler(ngx_http_request_t *r);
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
    NULL,                                  /* postconfiguration */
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
    NULL,                                  /* init module */
    NULL,                                  /* init process */
    NULL,                                  /* init thread */
    NULL,                                  /* exit thread */
    NULL,                                  /* exit process */
    NULL,                                  /* exit master */
    NGX_MODULE_V1_PADDING
};


/* Reading the template's end: aligned, so that it works on a descriptor in
 * direct I/O mode too. One buffer serves the worker's requests in turn. */
#define TRAILURL_READ_ALIGN  4096
static u_char ngx_http_trailurl_read_buffer[4 * TRAILURL_READ_ALIGN]
    __attribute__((aligned(TRAILURL_READ_ALIGN)));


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
    size_t        len;
    ngx_buf_t    *b;
    ngx_log_t     log;
    ngx_chain_t   out;
    ngx_int_t     rc;
    ngx_str_t     value, uri;
    ngx_uint_t    level;

    level = (status >= NGX_HTTP_INTERNAL_SERVER_ERROR) ? NGX_LOG_ERR : NGX_LOG_INFO;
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


/* The link: decoding as a web form does (application/x-www-form-urlencoded,
 * then UTF-8 with U+FFFD for what is not). */

static ngx_int_t
ngx_http_trailurl_hex(u_char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c |= 0x20;
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}


/* Percent-decodes (and '+' as a blank) from [p, end) into out, which has room
 * for end - p bytes; a '%' not followed by two hex digits stays. */
static size_t
ngx_http_trailurl_form_bytes(u_char *p, u_char *end, u_char *out)
{
    u_char     *o;
    ngx_int_t   hi, lo;

    for (o = out; p < end; p++) {
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '%' && end - p >= 3
                   && (hi = ngx_http_trailurl_hex(p[1])) >= 0
                   && (lo = ngx_http_trailurl_hex(p[2])) >= 0)
        {
            *o++ = (u_char) (hi * 16 + lo);
            p += 2;
        } else {
            *o++ = *p;
        }
    }
    return o - out;
}


/* Rewrites [in, in + n) as UTF-8 into out (room for 3 * n bytes), each
 * maximal ill-formed part replaced by U+FFFD, as a UTF-8 decoder without
 * fatal errors and an encoder after it give. */
static size_t
ngx_http_trailurl_utf8(u_char *in, size_t n, u_char *out)
{
    size_t   i, j, need, k;
    u_char   c, lower, upper;
    u_char  *o;

    o = out;
    for (i = 0; i < n; ) {
        c = in[i];
        if (c < 0x80) {
            *o++ = c;
            i++;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) {
                lower = 0xA0;
            } else if (c == 0xED) {
                upper = 0x9F;
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) {
                lower = 0x90;
            } else if (c == 0xF4) {
                upper = 0x8F;
            }
        } else {
            o = ngx_cpymem(o, "\xEF\xBF\xBD", 3);
            i++;
            continue;
        }
        for (k = 1; k <= need; k++) {
            if (i + k >= n || in[i + k] < lower || in[i + k] > upper) {
                break;
            }
            lower = 0x80;
            upper = 0xBF;
        }
        if (k <= need) {
            /* The lead byte and the continuation bytes taken so far are one
             * ill-formed part; the byte that broke it starts anew. */
            o = ngx_cpymem(o, "\xEF\xBF\xBD", 3);
            i += k;
            continue;
        }
        for (j = 0; j <= need; j++) {
            *o++ = in[i + j];
        }
        i += need + 1;
    }
    return o - out;
}


typedef struct {
    ngx_str_t  u;       /* decoded, as UTF-8 */
    ngx_str_t  e;
    ngx_str_t  s;
    ngx_str_t  name;
} ngx_http_trailurl_link_t;


/* The link's parts, or NGX_DECLINED when it is not one of u, e and s once
 * each, with e and s as they must be and NAME a template's name. */
static ngx_int_t
ngx_http_trailurl_parse_link(ngx_http_request_t *r, ngx_http_trailurl_link_t *link)
{
    u_char     *p, *end, *amp, *eq, *raw, *decoded;
    size_t      n, count, i;
    ngx_str_t  *target;
    u_char      key[9];

    ngx_memzero(link, sizeof(*link));

    count = 0;
    p = r->args.data;
    end = r->args.data + r->args.len;
    while (p < end) {
        amp = ngx_strlchr(p, end, '&');
        if (amp == NULL) {
            amp = end;
        }
        if (amp == p) {
            p++;
            continue;
        }
        eq = ngx_strlchr(p, amp, '=');
        if (eq == NULL) {
            eq = amp;
        }
        count++;
        if (count > 3) {
            return NGX_DECLINED;
        }

        /* The name, decoded: only "u", "e" and "s" count. */
        target = NULL;
        n = (eq - p <= (ssize_t) sizeof(key)) ? ngx_http_trailurl_form_bytes(p, eq, key) : 0;
        if (n == 1 && key[0] == 'u') {
            target = &link->u;
        } else if (n == 1 && key[0] == 'e') {
            target = &link->e;
        } else if (n == 1 && key[0] == 's') {
            target = &link->s;
        }
        if (target == NULL || target->data != NULL) {
            return NGX_DECLINED;
        }

        raw = (eq < amp) ? eq + 1 : amp;
        n = amp - raw;
        if (target == &link->u) {
            decoded = ngx_pnalloc(r->pool, n + 1);
            target->data = ngx_pnalloc(r->pool, 3 * n + 1);
            if (decoded == NULL || target->data == NULL) {
                return NGX_ERROR;
            }
            n = ngx_http_trailurl_form_bytes(raw, amp, decoded);
            target->len = ngx_http_trailurl_utf8(decoded, n, target->data);
        } else {
            /* e and s are digits and hex digits: whatever decodes to
             * something else is refused below. */
            target->data = ngx_pnalloc(r->pool, n + 1);
            if (target->data == NULL) {
                return NGX_ERROR;
            }
            target->len = ngx_http_trailurl_form_bytes(raw, amp, target->data);
        }
        p = amp;
    }
    if (link->u.data == NULL || link->e.data == NULL || link->s.data == NULL) {
        return NGX_DECLINED;
    }

    if (link->e.len < 1 || link->e.len > TRAILURL_EXPIRY_MAX) {
        return NGX_DECLINED;
    }
    for (i = 0; i < link->e.len; i++) {
        if (link->e.data[i] < '0' || link->e.data[i] > '9') {
            return NGX_DECLINED;
        }
    }
    if (link->s.len != 2 * SHA256_DIGEST_LENGTH) {
        return NGX_DECLINED;
    }
    for (i = 0; i < link->s.len; i++) {
        if (!((link->s.data[i] >= '0' && link->s.data[i] <= '9')
              || (link->s.data[i] >= 'a' && link->s.data[i] <= 'f')))
        {
            return NGX_DECLINED;
        }
    }

    /* The name: the path's last segment as nginx decoded it, one that the
     * templates' name rule takes. */
    p = r->uri.data + r->uri.len;
    link->name.data = p;
    while (link->name.data > r->uri.data && link->name.data[-1] != '/') {
        link->name.data--;
    }
    link->name.len = p - link->name.data;
    if (link->name.len < 1 || link->name.len > TRAILURL_NAME_MAX || link->name.data[0] == '.') {
        return NGX_DECLINED;
    }
    for (i = 0; i < link->name.len; i++) {
        u_char  c = link->name.data[i];

        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
              || c == '.' || c == '-' || c == '_'))
        {
            return NGX_DECLINED;
        }
    }
    return NGX_OK;
}


/* Whether s is the HMAC of the link's message, compared in constant time. */
static ngx_int_t
ngx_http_trailurl_signature_matches(ngx_http_request_t *r, ngx_http_trailurl_loc_conf_t *conf,
    ngx_http_trailurl_link_t *link)
{
    u_char        *message, *p;
    size_t         n, i;
    unsigned int   digest_len;
    u_char         digest[EVP_MAX_MD_SIZE];
    u_char         given[SHA256_DIGEST_LENGTH];

    n = sizeof(TRAILURL_PREFIX) - 1 + link->name.len + 1 + link->e.len + 1 + link->u.len;
    message = ngx_pnalloc(r->pool, n);
    if (message == NULL) {
        return NGX_ERROR;
    }
    p = ngx_cpymem(message, TRAILURL_PREFIX, sizeof(TRAILURL_PREFIX) - 1);
    p = ngx_cpymem(p, link->name.data, link->name.len);
    *p++ = '\n';
    p = ngx_cpymem(p, link->e.data, link->e.len);
    *p++ = '\n';
    p = ngx_cpymem(p, link->u.data, link->u.len);

    digest_len = 0;
    if (HMAC(EVP_sha256(), conf->secret.data, (int) conf->secret.len, message, n, digest, &digest_len) == NULL
        || digest_len != SHA256_DIGEST_LENGTH)
    {
        return NGX_ERROR;
    }
    for (i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        given[i] = (u_char) (ngx_http_trailurl_hex(link->s.data[2 * i]) * 16
                             + ngx_http_trailurl_hex(link->s.data[2 * i + 1]));
    }
    return CRYPTO_memcmp(digest, given, SHA256_DIGEST_LENGTH) == 0 ? NGX_OK : NGX_DECLINED;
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


/* The decimal number [p, end), leading zeros and all, as the Worker reads
 * one (a JavaScript number): one too large for off_t is larger than any
 * file, so it counts as the largest. */
static off_t
ngx_http_trailurl_number(u_char *p, u_char *end)
{
    off_t  n;

    for (n = 0; p < end; p++) {
        if (n > (NGX_MAX_OFF_T_VALUE - (*p - '0')) / 10) {
            return NGX_MAX_OFF_T_VALUE;
        }
        n = n * 10 + (*p - '0');
    }
    return n;
}


/* Whether the decimal number [a, a_end) is less than [b, b_end), whatever
 * their lengths and leading zeros. */
static ngx_int_t
ngx_http_trailurl_less(u_char *a, u_char *a_end, u_char *b, u_char *b_end)
{
    while (a < a_end && *a == '0') {
        a++;
    }
    while (b < b_end && *b == '0') {
        b++;
    }
    if (a_end - a != b_end - b) {
        return a_end - a < b_end - b;
    }
    return ngx_memcmp(a, b, a_end - a) < 0;
}


/* The Range header as the edge's Worker reads it: one well-formed byte range
 * or the whole body ("bytes=" blanks FIRST "-" LAST blanks, either number
 * may be missing but not both; numbers of any length). More than one Range
 * field is not one range: the Worker, which sees them joined by a comma,
 * sends the whole body. */
static ngx_http_trailurl_range_e
ngx_http_trailurl_range(ngx_http_request_t *r, off_t size, off_t *range_start, off_t *range_stop)
{
    u_char  *p, *end, *first, *first_end, *last, *last_end;
    off_t    start, stop;

    if (r->headers_in.range == NULL || ngx_http_trailurl_count_fields(r, "Range") != 1) {
        return TRAILURL_WHOLE;
    }
    p = r->headers_in.range->value.data;
    end = p + r->headers_in.range->value.len;
    if (end - p < 6 || ngx_strncmp(p, "bytes=", 6) != 0) {
        return TRAILURL_WHOLE;
    }
    p += 6;
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    first = p;
    while (p < end && *p >= '0' && *p <= '9') {
        p++;
    }
    first_end = p;
    if (p == end || *p != '-') {
        return TRAILURL_WHOLE;
    }
    last = ++p;
    while (p < end && *p >= '0' && *p <= '9') {
        p++;
    }
    last_end = p;
    while (p < end && (*p == ' ' || *p == '\t')) {
        p++;
    }
    if (p != end || (first == first_end && last == last_end)) {
        return TRAILURL_WHOLE;
    }
    if (first == first_end) {
        stop = ngx_http_trailurl_number(last, last_end);
        if (stop == 0 || size == 0) {
            return TRAILURL_UNSATISFIABLE;
        }
        start = (stop < size) ? size - stop : 0;
        stop = size - 1;
    } else {
        start = ngx_http_trailurl_number(first, first_end);
        stop = size - 1;
        if (last != last_end) {
            if (ngx_http_trailurl_less(last, last_end, first, first_end)) {
                return TRAILURL_WHOLE;
            }
            stop = ngx_http_trailurl_number(last, last_end);
            if (stop > size - 1) {
                stop = size - 1;
            }
        }
        if (start >= size) {
            return TRAILURL_UNSATISFIABLE;
        }
    }

    /* The range for nginx's range filter, which cuts it: its numbers as
     * they are now, within the body, without blanks or tabs. */
    p = ngx_pnalloc(r->pool, sizeof("bytes=-") + 2 * NGX_OFF_T_LEN);
    if (p == NULL) {
        return TRAILURL_WHOLE;
    }
    r->headers_in.range->value.data = p;
    r->headers_in.range->value.len = ngx_sprintf(p, "bytes=%O-%O", start, stop) - p;
    p[r->headers_in.range->value.len] = '\0';
    *range_start = start;
    *range_stop = stop;
    return TRAILURL_RANGE;
}


/* Whether If-Range, when there is one, names this copy's ETag exactly,
 * blanks and tabs around it aside (as the Worker compares; two fields, which
 * it sees joined, name none); a weak ETag never matches. */
static ngx_int_t
ngx_http_trailurl_if_range_holds(ngx_http_request_t *r, ngx_str_t *etag)
{
    ngx_str_t  v;

    if (r->headers_in.if_range == NULL) {
        return 1;
    }
    if (ngx_http_trailurl_count_fields(r, "If-Range") != 1
        || (etag->len >= 2 && etag->data[0] == 'W' && etag->data[1] == '/'))
    {
        return 0;
    }
    v = r->headers_in.if_range->value;
    while (v.len && (v.data[0] == ' ' || v.data[0] == '\t')) {
        v.data++;
        v.len--;
    }
    while (v.len && (v.data[v.len - 1] == ' ' || v.data[v.len - 1] == '\t')) {
        v.len--;
    }
    return v.len == etag->len && ngx_strncmp(v.data, etag->data, v.len) == 0;
}


/* Whether the template's file is as it was: the same size and times of
 * modification and change (any write or truncation moves the latter). */
static ngx_int_t
ngx_http_trailurl_same_file(ngx_file_info_t *before, ngx_file_info_t *now)
{
    return ngx_file_size(now) == ngx_file_size(before) && now->st_ino == before->st_ino
           && now->st_mtim.tv_sec == before->st_mtim.tv_sec && now->st_mtim.tv_nsec == before->st_mtim.tv_nsec
           && now->st_ctim.tv_sec == before->st_ctim.tv_sec && now->st_ctim.tv_nsec == before->st_ctim.tv_nsec;
}


/* A copy on its way: the body goes out in two parts, the template's bytes
 * up to the last byte asked for or to the tail, whichever comes first, and
 * then, once nginx has sent the first part and the file is still the one
 * the tail was made of (its size, its modification time and its last bytes
 * as they were; a template renamed over keeps them, as the descriptor
 * still reads it), the rest. A template written to in place meanwhile
 * (truncated and written again, say) has the connection closed before the
 * last byte: the client sees a cut-off download, never a whole copy that is
 * of neither template. */
typedef struct {
    ngx_fd_t          fd;
    ngx_file_info_t   identity;
    ngx_str_t         path;
    ngx_chain_t      *rest;
    off_t             from;      /* where the end was read, how much was asked */
    size_t            asked;
    size_t            length;    /* and read */
    u_char           *end;
} ngx_http_trailurl_ctx_t;


static ngx_int_t
ngx_http_trailurl_send_rest(ngx_http_request_t *r)
{
    ngx_http_trailurl_ctx_t  *ctx;
    ngx_file_info_t           now;
    ngx_log_t                 log;
    ngx_str_t                 name, uri;
    ssize_t                   got;

    ctx = ngx_http_get_module_ctx(r, ngx_http_trailurl_module);
    if (ngx_fd_info(ctx->fd, &now) == NGX_FILE_ERROR) {
        ngx_http_trailurl_log_failure(r, ngx_errno, ngx_fd_info_n, &ctx->path);
        return NGX_ERROR;
    }
    got = (ctx->asked == 0) ? 0 : pread(ctx->fd, ngx_http_trailurl_read_buffer, ctx->asked, ctx->from);
    if (got < 0) {
        ngx_http_trailurl_log_failure(r, ngx_errno, "pread()", &ctx->path);
        return NGX_ERROR;
    }
    if (ngx_file_size(&now) != ngx_file_size(&ctx->identity)
        || now.st_mtim.tv_sec != ctx->identity.st_mtim.tv_sec || now.st_mtim.tv_nsec != ctx->identity.st_mtim.tv_nsec
        || (size_t) got != ctx->length || ngx_memcmp(ngx_http_trailurl_read_buffer, ctx->end, ctx->length) != 0)
    {
        name = ngx_http_trailurl_log_text(r->pool, &ctx->path);
        uri = ngx_http_trailurl_log_text(r->pool, &r->uri);
        ngx_log_error(NGX_LOG_ERR, ngx_http_trailurl_log(r, &log), 0,
                      "trailurl: \"%V\" changed during the download, closed before its end, client: %V, uri: \"%V\"",
                      &name, &r->connection->addr_text, &uri);
        return NGX_ERROR;
    }
    return ngx_http_output_filter(r, ctx->rest);
}


static ngx_int_t
ngx_http_trailurl_pending(ngx_http_request_t *r)
{
    return r->buffered || r->postponed || r->connection->buffered;
}


/* The write handler while the first part goes out, as nginx's own writer
 * is: on to the rest once nothing of it is left. */
static void
ngx_http_trailurl_writer(ngx_http_request_t *r)
{
    ngx_connection_t          *c;
    ngx_event_t               *wev;
    ngx_http_core_loc_conf_t  *clcf;
    ngx_log_t                  log;
    ngx_int_t                  rc;

    c = r->connection;
    wev = c->write;
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    if (wev->timedout) {
        if (!wev->delayed) {
            ngx_log_error(NGX_LOG_INFO, ngx_http_trailurl_log(r, &log), NGX_ETIMEDOUT, "trailurl: client timed out");
            c->timedout = 1;
            ngx_http_finalize_request(r, NGX_HTTP_REQUEST_TIME_OUT);
            return;
        }
        wev->timedout = 0;
        wev->delayed = 0;
        if (!wev->ready) {
            ngx_add_timer(wev, clcf->send_timeout);
            if (ngx_handle_write_event(wev, clcf->send_lowat) != NGX_OK) {
                ngx_http_finalize_request(r, NGX_ERROR);
            }
            return;
        }
    } else if (wev->delayed) {
        if (ngx_handle_write_event(wev, clcf->send_lowat) != NGX_OK) {
            ngx_http_finalize_request(r, NGX_ERROR);
        }
        return;
    }

    rc = ngx_http_output_filter(r, NULL);
    if (c->destroyed) {
        return;
    }
    if (rc == NGX_ERROR) {
        ngx_http_finalize_request(r, rc);
        return;
    }
    if (ngx_http_trailurl_pending(r)) {
        if (!wev->ready && !wev->delayed) {
            ngx_add_timer(wev, clcf->send_timeout);
        }
        if (ngx_handle_write_event(wev, clcf->send_lowat) != NGX_OK) {
            ngx_http_finalize_request(r, NGX_ERROR);
        }
        return;
    }
    ngx_http_finalize_request(r, ngx_http_trailurl_send_rest(r));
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
    rc = (EVP_DigestSignInit(md, NULL, EVP_sha256(), NULL, key) == 1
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


static ngx_int_t
ngx_http_trailurl_handler(ngx_http_request_t *r)
{
    ngx_http_trailurl_loc_conf_t  *conf;
    ngx_http_core_loc_conf_t      *clcf;
    ngx_http_trailurl_link_t       link;
    ngx_open_file_info_t           of;
    ngx_http_trailurl_range_e      range;
    ngx_buf_t                     *file, *tail;
    ngx_chain_t                   *out;
    ngx_buf_t                     *first, *rest;
    ngx_http_trailurl_ctx_t       *ctx;
    ngx_event_t                   *wev;
    off_t                          range_start, range_stop, split;
    ngx_str_t                      path, value, etag;
    ngx_file_info_t                before, after;
    ngx_int_t                      rc;
    u_char                        *p, *read_at;
    u_char                         identity[NGX_OFF_T_LEN * 3 + NGX_TIME_T_LEN + 16];
    u_char                         digest[SHA256_DIGEST_LENGTH];
    off_t                          size, from, body_end;
    size_t                         n, window, align, length, offset;
    ssize_t                        got;
    int                            k;
    ngx_uint_t                     is_signed;
    u_char                         tail_bytes[TRAILURL_TAIL_MAX];
    u_char                         signature[TRAILURL_SIGNATURE_SIZE];

    if (!(r->method & (NGX_HTTP_GET|NGX_HTTP_HEAD))) {
        rc = ngx_http_discard_request_body(r);
        if (rc != NGX_OK) {
            return rc;
        }
        value.data = (u_char *) "GET, HEAD";
        value.len = sizeof("GET, HEAD") - 1;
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
    clcf = ngx_http_get_module_loc_conf(r, ngx_http_core_module);

    rc = ngx_http_trailurl_parse_link(r, &link);
    if (rc == NGX_ERROR) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (rc != NGX_OK) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_FORBIDDEN, "malformed link");
    }
    rc = ngx_http_trailurl_signature_matches(r, conf, &link);
    if (rc == NGX_ERROR) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (rc != NGX_OK) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_FORBIDDEN, "signature does not match");
    }
    if (ngx_atoof(link.e.data, link.e.len) <= ngx_time()) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_FORBIDDEN, "expired link");
    }

    /* The template, opened once: the tail is read from this descriptor and
     * the body sent from it. */
    path.len = conf->templates.len + 1 + link.name.len;
    path.data = ngx_pnalloc(r->pool, path.len + 1);
    if (path.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    p = ngx_cpymem(path.data, conf->templates.data, conf->templates.len);
    *p++ = '/';
    p = ngx_cpymem(p, link.name.data, link.name.len);
    *p = '\0';

    ngx_memzero(&of, sizeof(ngx_open_file_info_t));
    of.read_ahead = clcf->read_ahead;
    of.directio = clcf->directio;
    of.valid = clcf->open_file_cache_valid;
    of.min_uses = clcf->open_file_cache_min_uses;
    of.errors = clcf->open_file_cache_errors;
    of.events = clcf->open_file_cache_events;
    if (ngx_http_set_disable_symlinks(r, clcf, &path, &of) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (ngx_open_cached_file(clcf->open_file_cache, &path, &of, r->pool) != NGX_OK) {
        if (of.err == NGX_ENOENT || of.err == NGX_ENOTDIR || of.err == NGX_ENAMETOOLONG) {
            return ngx_http_trailurl_refuse(r, NGX_HTTP_NOT_FOUND, "no such template");
        }
        ngx_http_trailurl_log_failure(r, of.err, of.failed, &path);
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "template unreadable");
    }
    if (!of.is_file) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_NOT_FOUND, "no such template");
    }

    /* The template's end, and its identity before and after the read. */
    if (ngx_fd_info(of.fd, &before) == NGX_FILE_ERROR) {
        ngx_http_trailurl_log_failure(r, ngx_errno, ngx_fd_info_n, &path);
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "template unreadable");
    }
    size = ngx_file_size(&before);
    window = (size < TRAILURL_TAIL_INPUT) ? (size_t) size : TRAILURL_TAIL_INPUT;
    align = clcf->directio_alignment > 0 ? (size_t) clcf->directio_alignment : 512;
    if (align > TRAILURL_READ_ALIGN || TRAILURL_READ_ALIGN % align != 0) {
        align = TRAILURL_READ_ALIGN;
    }
    from = (size - (off_t) window) & ~((off_t) align - 1);
    offset = (size_t) (size - (off_t) window - from);
    length = ((offset + window + align - 1) / align) * align;
    read_at = ngx_http_trailurl_read_buffer;
    if (length > sizeof(ngx_http_trailurl_read_buffer)) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "template unreadable");
    }
    got = (window == 0) ? 0 : pread(of.fd, ngx_http_trailurl_read_buffer, length, from);
    if (got < 0) {
        ngx_http_trailurl_log_failure(r, ngx_errno, "pread()", &path);
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "template unreadable");
    }
    if (ngx_fd_info(of.fd, &after) == NGX_FILE_ERROR) {
        ngx_http_trailurl_log_failure(r, ngx_errno, ngx_fd_info_n, &path);
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "template unreadable");
    }
    if ((size_t) got < offset + window || !ngx_http_trailurl_same_file(&before, &after)) {
        /* Written to while it was read: no copy can be said to be of one
         * template. */
        return ngx_http_trailurl_refuse(r, NGX_HTTP_SERVICE_UNAVAILABLE, "template changed");
    }

    k = trailurl_tail(read_at + offset, window, (const char *) link.u.data, link.u.len,
                      (const char *) conf->allowed_hosts.data, NULL, tail_bytes);
    is_signed = (k == TRAILURL_SIGNATURE_MISSING);
    if (is_signed) {
        if (conf->signing_key == NULL) {
            return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR,
                                            "signed template and no URL signing key");
        }
        if (ngx_http_trailurl_sign(conf->signing_key, &link.u, signature) != NGX_OK) {
            return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "signing failed");
        }
        k = trailurl_tail(read_at + offset, window, (const char *) link.u.data, link.u.len,
                          (const char *) conf->allowed_hosts.data, signature, tail_bytes);
    }
    if (k == TRAILURL_ADDRESS_REFUSED) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_BAD_REQUEST, "address refused");
    }
    if (k == TRAILURL_HOST_NOT_ALLOWED) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_BAD_REQUEST, "host not allowed");
    }
    if (k <= 0) {
        return ngx_http_trailurl_refuse(r, NGX_HTTP_INTERNAL_SERVER_ERROR, "not a template");
    }
    body_end = size - k;

    /* The copy's ETag: the template's identity (file, size, time of change)
     * and the address. */
    n = ngx_sprintf(identity, "%O-%O-%T.%09l\n", (off_t) before.st_ino, size, before.st_mtim.tv_sec,
                    (long) before.st_mtim.tv_nsec) - identity;
    p = ngx_pnalloc(r->pool, n + link.u.len);
    if (p == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_memcpy(p, identity, n);
    ngx_memcpy(p + n, link.u.data, link.u.len);
    if (EVP_Digest(p, n + link.u.len, digest, NULL, EVP_sha256(), NULL) != 1) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    etag.len = (is_signed ? 2 : 0) + 2 + 32;
    etag.data = ngx_pnalloc(r->pool, etag.len);
    if (etag.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    p = is_signed ? ngx_cpymem(etag.data, "W/", 2) : etag.data;
    *p++ = '"';
    p = ngx_hex_dump(p, digest, 16);
    *p = '"';

    r->headers_out.status = NGX_HTTP_OK;
    r->headers_out.content_length_n = size;
    r->headers_out.last_modified_time = -1;
    ngx_str_set(&r->headers_out.content_type, "application/octet-stream");
    r->headers_out.content_type_len = r->headers_out.content_type.len;
    if (ngx_http_trailurl_add_header(r, "ETag", &etag, &r->headers_out.etag) != NGX_OK) {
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
    value.len = sizeof("attachment; filename=\"\"") - 1 + link.name.len;
    value.data = ngx_pnalloc(r->pool, value.len);
    if (value.data == NULL) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    ngx_sprintf(value.data, "attachment; filename=\"%V\"", &link.name);
    if (ngx_http_trailurl_add_header(r, "Content-Disposition", &value, NULL) != NGX_OK) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    /* Ranges: the Worker's reading decides; nginx's range filter cuts the
     * single range it lets through. */
    range = ngx_http_trailurl_range(r, size, &range_start, &range_stop);
    if (range != TRAILURL_WHOLE && !ngx_http_trailurl_if_range_holds(r, &etag)) {
        range = TRAILURL_WHOLE;
    }
    /* Decided here: nginx's range filter would compare If-Range again,
     * without the blanks and tabs, and its not-modified filter would fail
     * If-Unmodified-Since for a copy without a modification date, which
     * the Worker, as HTTP says, ignores. */
    r->headers_in.if_range = NULL;
    r->headers_in.if_unmodified_since = NULL;
    if (range == TRAILURL_UNSATISFIABLE) {
        value.data = ngx_pnalloc(r->pool, sizeof("bytes */") - 1 + NGX_OFF_T_LEN);
        if (value.data == NULL) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        value.len = ngx_sprintf(value.data, "bytes */%O", size) - value.data;
        if (ngx_http_trailurl_add_header(r, "Content-Range", &value, NULL) != NGX_OK) {
            return NGX_HTTP_INTERNAL_SERVER_ERROR;
        }
        r->headers_out.etag = NULL;  /* no 304 or 412 in place of the 416 */
        return ngx_http_trailurl_empty(r, NGX_HTTP_RANGE_NOT_SATISFIABLE);
    }
    r->allow_ranges = (range == TRAILURL_RANGE);

    rc = ngx_http_send_header(r);
    if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
        return rc;
    }

    /* The descriptor stays open until the request is done, whatever the
     * open file cache does meanwhile. The first part ends before the last
     * byte asked for, or at the tail. */
    split = (range == TRAILURL_RANGE && range_stop < body_end) ? range_stop : body_end;
    file = ngx_calloc_buf(r->pool);
    tail = ngx_create_temp_buf(r->pool, k);
    out = ngx_pcalloc(r->pool, 3 * sizeof(ngx_chain_t));
    ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_trailurl_ctx_t));
    if (file == NULL || tail == NULL || out == NULL || ctx == NULL) {
        return NGX_ERROR;
    }
    file->file = ngx_pcalloc(r->pool, sizeof(ngx_file_t));
    if (file->file == NULL) {
        return NGX_ERROR;
    }
    file->in_file = 1;
    file->file->fd = of.fd;
    file->file->name = path;
    /* nginx's reads of the file buffer (directio, aio) log through it. */
    file->file->log = ngx_palloc(r->pool, sizeof(ngx_log_t));
    if (file->file->log == NULL) {
        return NGX_ERROR;
    }
    ngx_http_trailurl_log(r, file->file->log);
    file->file->directio = of.is_directio;

    n = (size_t) k;
    tail->last = ngx_cpymem(tail->pos, tail_bytes, n);
    tail->last_buf = (r == r->main) ? 1 : 0;
    tail->last_in_chain = 1;

    first = rest = NULL;
    if (split > 0) {
        first = file;
        first->file_pos = 0;
        first->file_last = split;
    }
    if (split < body_end) {
        rest = ngx_calloc_buf(r->pool);
        if (rest == NULL) {
            return NGX_ERROR;
        }
        rest->in_file = 1;
        rest->file = file->file;
        rest->file_pos = split;
        rest->file_last = body_end;
    }
    out[2].buf = tail;
    out[1].buf = rest;
    out[1].next = &out[2];
    ctx->fd = of.fd;
    ctx->identity = before;
    ctx->path = path;
    ctx->from = from;
    ctx->asked = (window == 0) ? 0 : length;
    ctx->length = (size_t) got;
    ctx->end = ngx_pnalloc(r->pool, ctx->length + 1);
    if (ctx->end == NULL) {
        return NGX_ERROR;
    }
    ngx_memcpy(ctx->end, ngx_http_trailurl_read_buffer, ctx->length);
    ctx->rest = rest ? &out[1] : &out[2];
    ngx_http_set_ctx(r, ctx, ngx_http_trailurl_module);

    if (first == NULL) {
        return ngx_http_trailurl_send_rest(r);
    }
    out[0].buf = first;
    if (r != r->main) {
        /* A subrequest's body goes out whole. */
        out[0].next = ctx->rest;
        return ngx_http_output_filter(r, &out[0]);
    }
    rc = ngx_http_output_filter(r, &out[0]);
    if (rc == NGX_ERROR || !ngx_http_trailurl_pending(r)) {
        return (rc == NGX_ERROR) ? rc : ngx_http_trailurl_send_rest(r);
    }

    /* The rest once the first part is out: the request stays until then
     * (NGX_DONE gives the count back). */
    r->http_state = NGX_HTTP_WRITING_REQUEST_STATE;
    r->read_event_handler = ngx_http_test_reading;
    r->write_event_handler = ngx_http_trailurl_writer;
    wev = r->connection->write;
    if (!(wev->ready && wev->delayed)) {
        if (!wev->delayed) {
            ngx_add_timer(wev, clcf->send_timeout);
        }
        if (ngx_handle_write_event(wev, clcf->send_lowat) != NGX_OK) {
            return NGX_ERROR;
        }
    }
    r->main->count++;
    return NGX_DONE;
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


/* The vendor's private key: PEM (PKCS#8 or SEC 1), ECDSA over P-256, read
 * now, in the master process, like the secret; neither it nor a part of it
 * is ever logged. */
static char *
ngx_http_trailurl_signing_key(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    ngx_http_trailurl_loc_conf_t  *tlcf = conf;
    ngx_str_t                     *value, name;
    ngx_pool_cleanup_t            *cln;
    BIO                           *bio;
    EVP_PKEY                      *key;
    char                           group[32];
    size_t                         group_len;

    if (tlcf->signing_key_set) {
        return "is duplicate";
    }
    value = cf->args->elts;
    name = value[1];
    if (ngx_conf_full_name(cf->cycle, &name, 1) != NGX_OK) {
        return NGX_CONF_ERROR;
    }
    bio = BIO_new_file((char *) name.data, "r");
    if (bio == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "cannot open the URL signing key \"%s\"", name.data);
        return NGX_CONF_ERROR;
    }
    /* No passphrase: an encrypted key is refused rather than asked for. */
    key = PEM_read_bio_PrivateKey(bio, NULL, NULL, (void *) "");
    BIO_free(bio);
    if (key == NULL) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\" holds no private key in PEM", name.data);
        return NGX_CONF_ERROR;
    }
    group_len = 0;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC
        || EVP_PKEY_get_group_name(key, group, sizeof(group), &group_len) != 1
        || ngx_strcmp(group, SN_X9_62_prime256v1) != 0)
    {
        EVP_PKEY_free(key);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%s\" is not an ECDSA P-256 key", name.data);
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

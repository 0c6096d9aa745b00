// A multi-threaded host embedding a thread-safe PHP: it loads one extension, then serves many
// requests of one script from several request threads at once, as a threaded web server would,
// and prints the requests per second.
//
// Each request belongs to a client: a cookie jar holding one cookie (the session cookie). The
// request sends the jar's cookie and keeps what its Set-Cookie header says, so a session started
// on one thread goes on wherever the client's next request runs. $_SERVER carries ZTS_THREAD,
// ZTS_REQUEST (a number unique in the run) and ZTS_CLIENT for the script.
//
// Thread rules: PHP's engine and each jar are shared; every worker thread owns its PHP globals
// (ts_resource) and its request. Script output of one request is printed in one piece.
#include <errno.h>
#include <getopt.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "SAPI.h"
#include "php_embed.h"
#include "php_variables.h"

enum { kCookieMax = 512 };

typedef struct {
  pthread_mutex_t lock;    // guards cookie
  pthread_mutex_t serial;  // held for a whole request when requests of a client must not overlap
  char cookie[kCookieMax];
} Client;

typedef struct {
  int thread;
  long request;
  int client;
  char cookie[kCookieMax];
  char* out;
  size_t out_len, out_cap;
} RequestContext;

typedef struct {
  const char* extension;
  const char* script;
  const char* then_script;
  int threads;
  long requests;
  int ids;
  const char* id_prefix;
  int own_ids, serial_ids, turns, quiet, abort_output;
  char* ini;  // extra ini lines, "key=value\n" each
  size_t ini_len;
} Options;

static Options opt = {.threads = 1, .requests = 1, .ids = 1};
static Client* clients;
static int client_count;
static int (*embed_startup)(sapi_module_struct*);
static pthread_mutex_t print_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t turn_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t turn_moved = PTHREAD_COND_INITIALIZER;
static long turn;
static int failed_requests;

static void die(const char* what) {
  fprintf(stderr, "zts_host: %s\n", what);
  exit(2);
}

static void append_ini(const char* line) {
  size_t len = strlen(line);
  char* grown = realloc(opt.ini, opt.ini_len + len + 2);
  if (grown == NULL)
    die("out of memory");
  opt.ini = grown;
  memcpy(opt.ini + opt.ini_len, line, len);
  opt.ini_len += len;
  opt.ini[opt.ini_len++] = '\n';
  opt.ini[opt.ini_len] = '\0';
}

// php_embed_init replaces the module's ini entries with its own just before it calls this, so
// the extension and the settings of the run are appended here.
static int host_startup(sapi_module_struct* module) {
  size_t base = strlen(module->ini_entries);
  char* entries = malloc(base + opt.ini_len + 1);
  if (entries == NULL)
    return FAILURE;
  memcpy(entries, module->ini_entries, base);
  memcpy(entries + base, opt.ini, opt.ini_len + 1);
  free(module->ini_entries);
  module->ini_entries = entries;
  return embed_startup(module);
}

static RequestContext* context(void) {
  return (RequestContext*)SG(server_context);
}

static size_t host_write(const char* str, size_t len) {
  RequestContext* ctx = context();
  // A client that has gone away: the output is lost, and PHP is told so as a web server's SAPI
  // does, which ends the script unless it ignores user aborts.
  if (opt.abort_output && ctx != NULL && ctx->thread >= 0) {
    php_handle_aborted_connection();
    return len;
  }
  if (ctx == NULL || opt.quiet)
    return opt.quiet ? len : fwrite(str, 1, len, stdout);
  if (ctx->out_len + len > ctx->out_cap) {
    size_t cap = (ctx->out_len + len) * 2;
    char* grown = realloc(ctx->out, cap);
    if (grown == NULL)
      return 0;
    ctx->out = grown;
    ctx->out_cap = cap;
  }
  memcpy(ctx->out + ctx->out_len, str, len);
  ctx->out_len += len;
  return len;
}

static char* host_read_cookies(void) {
  RequestContext* ctx = context();
  return ctx != NULL && ctx->cookie[0] != '\0' ? ctx->cookie : NULL;
}

// Keeps "name=value" of a Set-Cookie header in the client's jar.
static void host_send_header(sapi_header_struct* header, void* server_context) {
  static const char kSetCookie[] = "Set-Cookie: ";
  RequestContext* ctx = (RequestContext*)server_context;
  if (ctx == NULL || header == NULL ||
      strncmp(header->header, kSetCookie, sizeof kSetCookie - 1) != 0)
    return;
  const char* value = header->header + sizeof kSetCookie - 1;
  size_t len = strcspn(value, ";");
  if (len >= kCookieMax)
    return;
  Client* client = &clients[ctx->client];
  pthread_mutex_lock(&client->lock);
  memcpy(client->cookie, value, len);
  client->cookie[len] = '\0';
  pthread_mutex_unlock(&client->lock);
}

// Like a web server's, $_SERVER holds the request's variables, not the process environment,
// which PHP copies under a process-wide lock.
static void host_register_variables(zval* vars) {
  RequestContext* ctx = context();
  if (ctx == NULL)
    return;
  char number[32];
  snprintf(number, sizeof number, "%d", ctx->thread);
  php_register_variable("ZTS_THREAD", number, vars);
  snprintf(number, sizeof number, "%ld", ctx->request);
  php_register_variable("ZTS_REQUEST", number, vars);
  snprintf(number, sizeof number, "%d", ctx->client);
  php_register_variable("ZTS_CLIENT", number, vars);
}

static void print_output(RequestContext* ctx) {
  if (ctx->out_len == 0)
    return;
  pthread_mutex_lock(&print_lock);
  fwrite(ctx->out, 1, ctx->out_len, stdout);
  pthread_mutex_unlock(&print_lock);
  ctx->out_len = 0;
}

// One request of `script` for a client, on the calling thread, which has its PHP globals.
static void serve(RequestContext* ctx, const char* script) {
  Client* client = &clients[ctx->client];
  pthread_mutex_lock(&client->lock);
  memcpy(ctx->cookie, client->cookie, kCookieMax);
  pthread_mutex_unlock(&client->lock);

  SG(server_context) = ctx;
  SG(options) |= SAPI_OPTION_NO_CHDIR;  // the working folder is the whole process's
  SG(request_info).path_translated = (char*)script;
  if (php_request_startup() == FAILURE) {
    SG(server_context) = NULL;
    __atomic_add_fetch(&failed_requests, 1, __ATOMIC_RELAXED);
    return;
  }
  PG(during_request_startup) = 0;
  zend_file_handle file;
  zend_stream_init_filename(&file, script);
  zend_first_try {
    if (!php_execute_script(&file))
      __atomic_add_fetch(&failed_requests, 1, __ATOMIC_RELAXED);
  }
  zend_catch {
    __atomic_add_fetch(&failed_requests, 1, __ATOMIC_RELAXED);
  }
  zend_end_try();
  zend_destroy_file_handle(&file);
  php_request_shutdown(NULL);
  // PHP reads the cookies again only for a request with a server context: the thread's next
  // request without one (the closing request on the main thread) would otherwise parse this
  // context's cookie after it is gone.
  SG(server_context) = NULL;
  SG(request_info).cookie_data = NULL;
  SG(request_info).path_translated = NULL;
  print_output(ctx);
}

static int client_of(int thread, long i) {
  if (opt.own_ids)
    return thread * opt.ids + (int)(i % opt.ids);
  return (int)((thread + i) % opt.ids);
}

static void serve_free(RequestContext* ctx) {
  for (long i = 0; i < opt.requests; i++) {
    ctx->request = (long)ctx->thread * opt.requests + i;
    ctx->client = client_of(ctx->thread, i);
    Client* client = &clients[ctx->client];
    if (opt.serial_ids)
      pthread_mutex_lock(&client->serial);
    serve(ctx, opt.script);
    if (opt.serial_ids)
      pthread_mutex_unlock(&client->serial);
  }
}

// Requests one at a time, handed round the threads: request g runs on thread g % threads.
static void serve_turns(RequestContext* ctx) {
  const long total = opt.requests * opt.threads;
  for (;;) {
    pthread_mutex_lock(&turn_lock);
    while (turn < total && turn % opt.threads != ctx->thread)
      pthread_cond_wait(&turn_moved, &turn_lock);
    const long g = turn;
    pthread_mutex_unlock(&turn_lock);
    if (g >= total)
      return;
    ctx->request = g;
    ctx->client = (int)(g % opt.ids);
    serve(ctx, opt.script);
    pthread_mutex_lock(&turn_lock);
    turn++;
    pthread_cond_broadcast(&turn_moved);
    pthread_mutex_unlock(&turn_lock);
  }
}

static void* worker(void* arg) {
  (void)ts_resource(0);
  RequestContext* ctx = (RequestContext*)arg;
  if (opt.turns)
    serve_turns(ctx);
  else
    serve_free(ctx);
  free(ctx->out);
  ts_free_thread();
  return NULL;
}

static void usage(void) {
  fprintf(stderr,
          "usage: zts_host --extension SO --script PHP [--threads N] [--requests N per thread]\n"
          "  [--ids N] [--id-prefix P] [--own-ids] [--serial-ids] [--turns] [--then PHP]\n"
          "  [--ini key=value]... [--quiet] [--abort-output]\n"
          "  --ids: clients (one session cookie each); --id-prefix: their first cookie is\n"
          "  PHPSESSID=P<n>, else none; --own-ids: each thread has --ids clients of its own;\n"
          "  --serial-ids: a client's requests never overlap; --turns: one request at a time,\n"
          "  round the threads; --then: run PHP once per client on the main thread at the end;\n"
          "  --abort-output: the workers' clients are gone by the time a request writes output\n");
  exit(2);
}

static long number(const char* text, long min) {
  char* end = NULL;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < min)
    usage();
  return value;
}

static void parse(int argc, char** argv) {
  static const struct option kOptions[] = {
      {"extension", required_argument, NULL, 'e'}, {"script", required_argument, NULL, 's'},
      {"threads", required_argument, NULL, 't'},   {"requests", required_argument, NULL, 'r'},
      {"ids", required_argument, NULL, 'i'},       {"id-prefix", required_argument, NULL, 'p'},
      {"own-ids", no_argument, NULL, 'o'},         {"serial-ids", no_argument, NULL, 'l'},
      {"turns", no_argument, NULL, 'u'},           {"then", required_argument, NULL, 'n'},
      {"ini", required_argument, NULL, 'd'},       {"quiet", no_argument, NULL, 'q'},
      {"abort-output", no_argument, NULL, 'a'},    {NULL, 0, NULL, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, NULL)) != -1) {
    switch (c) {
      case 'e':
        opt.extension = optarg;
        break;
      case 's':
        opt.script = optarg;
        break;
      case 't':
        opt.threads = (int)number(optarg, 1);
        break;
      case 'r':
        opt.requests = number(optarg, 0);
        break;
      case 'i':
        opt.ids = (int)number(optarg, 1);
        break;
      case 'p':
        opt.id_prefix = optarg;
        break;
      case 'o':
        opt.own_ids = 1;
        break;
      case 'l':
        opt.serial_ids = 1;
        break;
      case 'u':
        opt.turns = 1;
        break;
      case 'n':
        opt.then_script = optarg;
        break;
      case 'd':
        append_ini(optarg);
        break;
      case 'q':
        opt.quiet = 1;
        break;
      case 'a':
        opt.abort_output = 1;
        break;
      default:
        usage();
    }
  }
  if (opt.script == NULL || optind != argc || (opt.turns && opt.own_ids))
    usage();
}

static void make_clients(void) {
  client_count = opt.own_ids ? opt.ids * opt.threads : opt.ids;
  clients = calloc((size_t)client_count, sizeof *clients);
  if (clients == NULL)
    die("out of memory");
  for (int i = 0; i < client_count; i++) {
    pthread_mutex_init(&clients[i].lock, NULL);
    pthread_mutex_init(&clients[i].serial, NULL);
    if (opt.id_prefix != NULL)
      snprintf(clients[i].cookie, kCookieMax, "PHPSESSID=%s%d", opt.id_prefix, i);
  }
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static double run_workers(void) {
  pthread_t* threads = calloc((size_t)opt.threads, sizeof *threads);
  RequestContext* contexts = calloc((size_t)opt.threads, sizeof *contexts);
  if (threads == NULL || contexts == NULL)
    die("out of memory");
  const double start = now();
  for (int t = 0; t < opt.threads; t++) {
    contexts[t].thread = t;
    if (pthread_create(&threads[t], NULL, worker, &contexts[t]) != 0)
      die("cannot start a thread");
  }
  for (int t = 0; t < opt.threads; t++)
    pthread_join(threads[t], NULL);
  const double seconds = now() - start;
  free(contexts);
  free(threads);
  return seconds;
}

static void run_then(void) {
  RequestContext ctx = {.thread = -1, .request = -1};
  for (int i = 0; i < client_count; i++) {
    ctx.client = i;
    serve(&ctx, opt.then_script);
  }
  free(ctx.out);
}

int main(int argc, char** argv) {
  parse(argc, argv);
  if (opt.extension != NULL) {
    char line[4096];
    snprintf(line, sizeof line, "extension=%s", opt.extension);
    append_ini(line);
  }
  if (opt.ini == NULL)
    append_ini("");
  make_clients();

  php_embed_module.php_ini_ignore = 1;
  php_embed_module.ub_write = host_write;
  php_embed_module.read_cookies = host_read_cookies;
  php_embed_module.send_header = host_send_header;
  php_embed_module.register_server_variables = host_register_variables;
  embed_startup = php_embed_module.startup;
  php_embed_module.startup = host_startup;
  if (php_embed_init(argc, argv) == FAILURE)
    die("PHP did not start");
  php_request_shutdown(NULL);  // the request php_embed_init opened; each worker opens its own

  const double seconds = run_workers();
  if (opt.then_script != NULL)
    run_then();
  const long total = opt.requests * opt.threads;
  printf("zts_host: %ld requests on %d threads in %.3f s: %.0f requests/second\n", total,
         opt.threads, seconds, seconds > 0 ? (double)total / seconds : 0.0);
  fflush(stdout);

  if (php_request_startup() == FAILURE)  // php_embed_shutdown ends a request first
    die("PHP could not open its closing request");
  php_embed_shutdown();
  for (int i = 0; i < client_count; i++) {
    pthread_mutex_destroy(&clients[i].lock);
    pthread_mutex_destroy(&clients[i].serial);
  }
  free(clients);
  free(opt.ini);
  return failed_requests == 0 ? 0 : 1;
}

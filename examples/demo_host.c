/*
 * demo_host PORT_CLIENT URL: a host that shows each road through the handler. It keeps its files in the current folder.
 * scripts/demo runs it against the stand-in scan server.
 */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <semaphore.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zarq/ZARQHdler.h>

/* The second process inherits it, and with it the runtime folder where the handler's port lies. */
extern char** environ;

/* Offsets in the counter block; docs/counters.md has them all. */
enum { REQUESTS = 24, QUERIES = 72, PATTERN_ABSENT = 208, CACHE_HITS = 232, DOWNLOADED = 272, PATTERN_VERSION = 288 };

static void expect(int holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "\nFailed: %s\n", what);
  exit(EXIT_FAILURE);
}

static uint64_t counter(long offset) {
  char name[64];
  snprintf(name, sizeof name, "/dev/shm/ZarqPerf.%ld", (long)getpid());
  FILE* block = fopen(name, "rb");
  uint64_t value = 0;
  expect(block != NULL && fseek(block, offset, SEEK_SET) == 0 && fread(&value, sizeof value, 1, block) == 1,
         "counters");
  fclose(block);
  return value;
}

static int on_progress(double total, double received, void* context) {
  enum { WIDTH = 40 };
  int* drawn = context;
  for (; total > 0 && *drawn < (int)(WIDTH * received / total); ++*drawn) putchar('#');
  fflush(stdout);
  return 0;
}

static void on_event(const ZARQ_HANDLER_EVENT* event, void* updated) {
  if (event->Type == ZARQ_EVENT_PATTERN_UPDATED && event->Code == 101) sem_post(updated);
}

static void start(const ZARQ_SERVER_CONFIG_EX* server) {
  ZARQ_GLOBAL_CONFIG_EX config;
  ZarqLoadDefaultGlobalConfigEx(ZARQ_GLOBAL_CONFIG_VERSION, sizeof config, &config);
  config.PtnPath[0] = config.TmpPath[0] = config.CachePath[0] = '.';
  config.PtnPath[1] = config.TmpPath[1] = config.CachePath[1] = 0;
  expect(ZarqHandlerInitializeEx(&config) == ZARQ_OK, "start; is another handler running?");
  ZarqSetServerConfigEx(server);
  ZarqSetQueryTimeout(30000);
}

static void download_first_pattern(const ZARQ_SERVER_CONFIG_EX* server) {
  ZARQ_SSL_OPT_EX tls;
  ZarqLoadDefaultSSLOptionEx(1, &tls);
  tls.VerifyPeer = 1;
  ZARQ_REMOTE_PTN_INFO info;
  expect(ZarqQueryRemoteServerPtnInfoEx(server, &tls, NULL, &info) == ZARQ_OK, "asking for the server's version");

  printf("First download: pattern %" PRIu32 ", %.1f MB\n  [", info.Version, info.UpdateSize / 1e6);
  int drawn = 0;
  uint32_t detail = 0;
  expect(ZarqTryUpdateLumoFilterComponentsEx(info.Version, server, &tls, NULL, on_progress, &drawn, &detail) == ZARQ_OK,
         "download");
  puts("]");
}

/* Asks about a key, and checks by the counter at `source` who has answered. */
static void ask(uint32_t crc, long source) {
  const uint32_t key[4] = {1, 2, 3, crc};
  const uint64_t before = counter(source);
  uint8_t* answer = NULL;
  uint32_t length = 0;
  uint64_t bucket = 0;
  const ZarqResult result =
      ZarqQuery(NULL, ZARQ_KEY_LCRC, (const uint8_t*)key, sizeof key, &answer, &length, 0, &bucket);
  expect(result == ZARQ_OK && counter(source) == before + 1 && (length == 0) == (source == PATTERN_ABSENT), "query");

  printf("  key %" PRIu32 ", from the %-8s ", crc,
         source == REQUESTS     ? "server:"
         : source == CACHE_HITS ? "cache:"
                                : "pattern:");
  if (length == 0) {
    puts("not known");
  } else {
    printf("%.*s\n", (int)length, (const char*)answer);
  }
  ZarqFreeBucket(0, bucket);
}

static void ask_from_another_process(char* port_client) {
  printf("\nA second process asks through the port\n  key 3: ");
  fflush(stdout);
  char* command[] = {port_client, "3", NULL};
  const uint64_t hits = counter(CACHE_HITS);
  pid_t child = 0;
  int status = 0;
  expect(posix_spawn(&child, port_client, NULL, NULL, command, environ) == 0 && waitpid(child, &status, 0) == child &&
             status == 0 && counter(CACHE_HITS) == hits + 1,
         "port");
  putchar('\n');
}

int main(int argc, char** argv) {
  expect(argc == 3, "usage: demo_host PORT_CLIENT URL");
  ZARQ_SERVER_CONFIG_EX server;
  ZarqLoadDefaultServerConfigEx(1, &server);
  for (size_t i = 0; argv[2][i] != 0 && i < ZARQ_MAX_TEXT - 1; ++i) server.ServerPath[i] = (char16_t)argv[2][i];

  static sem_t updated;
  sem_init(&updated, 0, 0);
  start(&server);
  RegisterZarqHandlerEventCallback(on_event, &updated);
  download_first_pattern(&server);

  puts("\nQueries");
  ask(3, PATTERN_ABSENT);
  ask(1, REQUESTS);
  ask(1, CACHE_HITS);
  ask(2, REQUESTS);

  puts("\nThat answer announced pattern 101");
  const struct timespec limit = {.tv_sec = time(NULL) + 60};
  expect(sem_timedwait(&updated, &limit) == 0, "update");
  puts("  applied in the background");
  ask(3, REQUESTS);
  ask_from_another_process(argv[1]);

  printf("\nCounters\n  %" PRIu64 " queries: %" PRIu64 " settled by the pattern, %" PRIu64 " by the cache, %" PRIu64
         " by the server\n  pattern %" PRIu64 ", %" PRIu64 " bytes downloaded\n",
         counter(QUERIES), counter(PATTERN_ABSENT), counter(CACHE_HITS), counter(REQUESTS), counter(PATTERN_VERSION),
         counter(DOWNLOADED));
  return (int)ZarqHandlerDeinitialize();
}

/* glslc, keeping what it compiles. ggml's Vulkan back-end compiles about 2000 shader variants, over
 * half of a whisper.cpp build's time, and the Linux and the Windows builds compile the very same
 * variants with the same glslc. Each result is kept in $QUIBBET_GLSLC_CACHE under a key made of
 * $QUIBBET_GLSLC_TREE (set by the caller: glslc's version and every file of the shaders' folder, so
 * an included file is covered) and the arguments, the input named by its file name and the output
 * path left out; a later call with the same key copies the result instead of compiling. Without
 * those two variables, and for calls that also write a dependency file (-MD), this is plain glslc.
 *
 * A program rather than a script: it runs once per shader variant, and a shell with a hashing and
 * a copying process cost about 45 ms of CPU per call, more than the copy it saves on small shaders.
 * Set-up builds it (scripts/lib/glslc.sh). The key is the SHA-256 of the tree's key and the kept
 * arguments, each followed by a NUL byte, its first 40 hex digits. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* SHA-256 (FIPS 180-4), enough for a key: OpenSSL's start-up alone costs more than the copy. */
typedef struct {
  uint32_t h[8];
  unsigned char block[64];
  size_t used;
  uint64_t bytes;
} Sha256;

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_block(Sha256* s, const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d, s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void sha256_init(Sha256* s) {
  static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, h0, sizeof h0);
  s->used = 0;
  s->bytes = 0;
}

static void sha256_update(Sha256* s, const void* data, size_t n) {
  const unsigned char* p = data;
  s->bytes += n;
  while (n--) {
    s->block[s->used++] = *p++;
    if (s->used == 64) {
      sha256_block(s, s->block);
      s->used = 0;
    }
  }
}

static void sha256_final(Sha256* s, unsigned char out[32]) {
  uint64_t bits = s->bytes * 8;
  unsigned char pad = 0x80;
  sha256_update(s, &pad, 1);
  pad = 0;
  while (s->used != 56) sha256_update(s, &pad, 1);
  for (int i = 7; i >= 0; --i) {
    unsigned char b = (unsigned char)(bits >> (8 * i));
    sha256_update(s, &b, 1);
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = (unsigned char)(s->h[i] >> (24 - 8 * j));
}

static void run_glslc(char** argv) {
  argv[0] = "glslc";
  execvp("glslc", argv);
  fprintf(stderr, "glslc-cached: cannot run glslc: %s\n", strerror(errno));
  exit(127);
}

static int copy_file(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    close(in);
    return -1;
  }
  char buf[1 << 16];
  ssize_t n;
  int ok = 0;
  while ((n = read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = -1;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, (size_t)(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = -1;
        break;
      }
      done += w;
    }
    if (ok) break;
  }
  close(in);
  if (close(out) != 0) ok = -1;
  return ok;
}

int main(int argc, char** argv) {
  const char* cache = getenv("QUIBBET_GLSLC_CACHE");
  const char* tree = getenv("QUIBBET_GLSLC_TREE");
  if (!cache || !*cache || !tree || !*tree) run_glslc(argv);

  Sha256 md;
  sha256_init(&md);
  sha256_update(&md, tree, strlen(tree) + 1);
  const char* out = NULL;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-MD") == 0) run_glslc(argv);
    if (strcmp(a, "-o") == 0) {
      if (i + 1 < argc) out = argv[++i];
      continue;
    }
    if (a[0] != '-') {
      const char* slash = strrchr(a, '/');
      if (slash) a = slash + 1;
    }
    sha256_update(&md, a, strlen(a) + 1);
  }
  if (!out || strcmp(out, "-") == 0) run_glslc(argv);
  unsigned char digest[32];
  sha256_final(&md, digest);
  char key[41];
  for (int i = 0; i < 20; ++i) snprintf(key + 2 * i, 3, "%02x", digest[i]);

  char *dir, *kept, *part;
  if (asprintf(&dir, "%s/%.2s", cache, key) < 0 || asprintf(&kept, "%s/%s.spv", dir, key) < 0 ||
      asprintf(&part, "%s.%ld", kept, (long)getpid()) < 0)
    run_glslc(argv);
  if (access(kept, F_OK) == 0) {
    if (copy_file(kept, out) == 0) return 0;
    fprintf(stderr, "glslc-cached: cannot copy %s to %s: %s\n", kept, out, strerror(errno));
    return 1;
  }

  pid_t pid = fork();
  if (pid < 0) run_glslc(argv);
  if (pid == 0) run_glslc(argv);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  if (!WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

  /* Kept only once complete: a build stopped half-way leaves nothing that looks like a result. The
   * cache's own failures never fail the build: glslc's output is there. */
  if (mkdir(cache, 0755) != 0 && errno != EEXIST) return 0;
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return 0;
  if (copy_file(out, part) == 0 && rename(part, kept) == 0) return 0;
  unlink(part);
  return 0;
}

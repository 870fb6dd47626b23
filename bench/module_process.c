/* What running a PKCS#11 module in a process of its own costs, for
 * cert_bench.sh: one process start of the module's tokens' certificates
 * listed three ways, each in a fresh process of this program:
 *
 *   module_process inproc MODULE   the module loaded here
 *   module_process p11kit MODULE   through p11-kit-client.so and
 *                                  `p11-kit remote MODULE` (the host's way)
 *   module_process helper MODULE   through a helper of our own: this
 *                                  program again as a child that lists the
 *                                  certificates and sends them back whole
 *
 * Each prints the number of certificates and of bytes it read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

static int fail(const char* what) {
  fprintf(stderr, "module_process: %s\n", what);
  return 1;
}

/* Every certificate's CKA_VALUE on every token of f, handed to out. */
static int listCertificates(CK_FUNCTION_LIST* f, void (*out)(const unsigned char*, CK_ULONG, void*), void* arg) {
  CK_C_INITIALIZE_ARGS init = {0};
  init.flags = CKF_OS_LOCKING_OK;
  if (f->C_Initialize(&init) != CKR_OK) return fail("C_Initialize");
  CK_SLOT_ID slots[64];
  CK_ULONG count = 64;
  if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return fail("C_GetSlotList");
  for (CK_ULONG s = 0; s < count; ++s) {
    CK_TOKEN_INFO info;
    if (f->C_GetTokenInfo(slots[s], &info) != CKR_OK || !(info.flags & CKF_TOKEN_INITIALIZED)) continue;
    CK_SESSION_HANDLE session;
    if (f->C_OpenSession(slots[s], CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) continue;
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE match = {CKA_CLASS, &certificate, sizeof certificate};
    CK_OBJECT_HANDLE found[256];
    CK_ULONG n = 0;
    f->C_FindObjectsInit(session, &match, 1);
    f->C_FindObjects(session, found, 256, &n);
    f->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_ATTRIBUTE value = {CKA_VALUE, NULL, 0};
      if (f->C_GetAttributeValue(session, found[i], &value, 1) != CKR_OK) continue;
      value.pValue = malloc(value.ulValueLen);
      if (f->C_GetAttributeValue(session, found[i], &value, 1) == CKR_OK) out(value.pValue, value.ulValueLen, arg);
      free(value.pValue);
    }
    f->C_CloseSession(session);
  }
  /* No C_Finalize: the host never finalises, it ends (p11-kit's client
   * would wait 100 ms for its module's process to end). */
  return 0;
}

struct tally {
  unsigned long certificates, bytes;
};

static void count(const unsigned char* der, CK_ULONG size, void* arg) {
  (void)der;
  struct tally* t = arg;
  t->certificates++;
  t->bytes += size;
}

/* The helper's side: each certificate as a length and its bytes. */
static void send(const unsigned char* der, CK_ULONG size, void* arg) {
  FILE* out = arg;
  fwrite(&size, sizeof size, 1, out);
  fwrite(der, 1, size, out);
}

static CK_FUNCTION_LIST* load(const char* path) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  CK_C_GetFunctionList get = handle ? (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList") : NULL;
  CK_FUNCTION_LIST* f = NULL;
  return get != NULL && get(&f) == CKR_OK ? f : NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: module_process inproc|p11kit|helper|serve MODULE");
  const char* mode = argv[1];
  struct tally t = {0, 0};
  if (strcmp(mode, "inproc") == 0 || strcmp(mode, "serve") == 0) {
    CK_FUNCTION_LIST* f = load(argv[2]);
    if (f == NULL) return fail("load");
    if (strcmp(mode, "serve") == 0) {
      const int failed = listCertificates(f, send, stdout);
      fflush(stdout);
      _exit(failed);
    }
    if (listCertificates(f, count, &t) != 0) return 1;
  } else if (strcmp(mode, "p11kit") == 0) {
    char address[4096];
    snprintf(address, sizeof address, "|/usr/libexec/p11-kit/p11-kit-remote %s", argv[2]);
    setenv("P11_KIT_SERVER_ADDRESS", address, 1);
    CK_FUNCTION_LIST* f = load(P11_MODULE_PATH "/p11-kit-client.so");
    if (f == NULL || listCertificates(f, count, &t) != 0) return fail("p11-kit remote");
  } else if (strcmp(mode, "helper") == 0) {
    int fds[2];
    if (pipe(fds) != 0) return fail("pipe");
    const pid_t child = fork();
    if (child == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl("/proc/self/exe", argv[0], "serve", argv[2], (char*)NULL);
      _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    CK_ULONG size;
    while (fread(&size, sizeof size, 1, in) == 1) {
      unsigned char* der = malloc(size);
      if (fread(der, 1, size, in) != size) return fail("helper: short read");
      count(der, size, &t);
      free(der);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("helper failed");
  } else {
    return fail("unknown mode");
  }
  printf("%lu certificates, %lu bytes\n", t.certificates, t.bytes);
  /* Ends as the host does, without unloading anything. */
  fflush(stdout);
  _exit(0);
}

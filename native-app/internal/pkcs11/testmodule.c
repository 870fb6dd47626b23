/* A PKCS#11 module for tests only, with one slot holding one token whose
 * objects and misbehaviour a file names: the module's own path with
 * ".conf" added when that exists (so that copies of the module can differ),
 * else the file at $CORVELLE_TEST_MODULE_CONF. Read by C_Initialize (the
 * library's constructor looks only for hang-load), it has lines
 *
 *   fault NAME          how the module lies, hangs, crashes or prints (see
 *                       faultNames)
 *   mark PATH           a file the module creates when it starts to hang
 *                       or has printed
 *   log PATH            a file C_Initialize adds a line to at each call
 *   object              starts the next object
 *   attr TYPE HEX       an attribute of that object: its type in decimal,
 *                       its value's bytes in hexadecimal (CK_ULONG values
 *                       as the machine stores them)
 *
 * Built with the tests, never installed. It writes only within the buffers
 * it is given: the lies are in the counts and lengths it reports. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

enum fault {
  faultNone,
  faultFindOvercount, /* C_FindObjects: a count past the buffer */
  faultFindEndless,   /* C_FindObjects: never says it is done */
  faultValueMinus2,   /* C_GetAttributeValue: CKA_VALUE of (CK_ULONG)-2 bytes */
  faultValue2To62,    /* ... of 2^62 bytes */
  faultValue2To31,    /* ... of 2^31 bytes */
  faultSlots2To60,    /* C_GetSlotList: 2^60 slots */
  faultSign2To62,     /* C_Sign: a signature of 2^62 bytes */
  faultHangInitialize,
  faultHangSlotList,
  faultHangSign,
  faultHangLoad,       /* the library's constructor never returns */
  faultCrashFind,      /* C_FindObjects: SIGSEGV */
  faultPrintSlotList,  /* C_GetSlotList: a line on standard output */
};

/* Indexed by enum fault: readConf casts the position of a matching name to the enum, so both lists
   must keep the same order. For example, "find-endless" at index 2 becomes faultFindEndless. */
static const char* const faultNames[] = {
    "none",           "find-overcount", "find-endless",   "value-minus-2",   "value-2^62",
    "value-2^31",     "slots-2^60",     "sign-2^62",      "hang-initialize", "hang-slot-list",
    "hang-sign",      "hang-load",      "crash-find",     "print-slot-list",
};

/* readConf opens no object beyond this number, and drops attributes beyond the sixteenth of an
   object. */
#define maxObjects 8
#define maxAttributes 16

struct attribute {
  CK_ATTRIBUTE_TYPE type;
  unsigned char* value;
  CK_ULONG size;
};

struct object {
  struct attribute attrs[maxAttributes];
  int count;
};

/* Zero at load, which is faultNone, so a configuration without a fault line gives a well-behaved
   module. */
static enum fault fault;
/* An object's handle is its index here plus one, because 0 is CK_INVALID_HANDLE in PKCS#11. */
static struct object objects[maxObjects];
static int objectCount;
static CK_ULONG findNext; /* the next object a search looks at */
/* The module's own copy of the search template, values included: findObjectsInit allocates it and
   endSearch frees it. */
static CK_ATTRIBUTE* findTemplate;
static CK_ULONG findTemplateSize;

/* Empty when no mark is wanted. */
static char markPath[4096];

/* The mark is created before the first sleep, so a test that sees the file knows the hang has been
   reached. The loop is there because sleep returns after its time or on a signal. */
static void hang(void) {
  FILE* mark = markPath[0] != '\0' ? fopen(markPath, "w") : NULL;
  if (mark != NULL) fclose(mark);
  for (;;) sleep(1000);
}

/* Gives -1 for anything but a hexadecimal digit, including the newline and the terminating zero,
   which is what stops the loop in readConf. */
static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static FILE* openConf(void) {
  Dl_info self;
  /* dladdr on a function of this library yields the path it was loaded from, so a copy loaded as
     b.so looks for b.so.conf first. The environment's file is tried only when that one cannot be
     opened. */
  if (dladdr((void*)openConf, &self) != 0 && self.dli_fname != NULL) {
    char own[4096];
    snprintf(own, sizeof own, "%s.conf", self.dli_fname);
    FILE* in = fopen(own, "r");
    if (in != NULL) return in;
  }
  const char* path = getenv("CORVELLE_TEST_MODULE_CONF");
  return path ? fopen(path, "r") : NULL;
}

/* Opened for appending, so the number of lines is the number of C_Initialize calls, across
   processes too. A log that cannot be opened is skipped silently. */
static void appendLog(const char* path) {
  FILE* log = fopen(path, "a");
  if (log == NULL) return;
  fputs("C_Initialize\n", log);
  fclose(log);
}

/* As a library on a stale network mount, or one that waits for a daemon. */
__attribute__((constructor)) static void load(void) {
  FILE* in = openConf();
  if (in == NULL) return;
  char line[256];
  /* Only noted here and acted on after the loop, so that a mark line standing below the fault line
     still takes effect. */
  int hangs = 0;
  while (fgets(line, sizeof line, in) != NULL) {
    /* Compares the 15 characters of "fault hang-load", so exactly one space must separate the
       words; readConf accepts any run of blanks. */
    if (strncmp(line, "fault hang-load", 15) == 0) hangs = 1;
    /* Other lines leave the path as it is; a mark line without a path clears it. */
    if (sscanf(line, "mark %255s", markPath) != 1 && strncmp(line, "mark", 4) == 0) markPath[0] = '\0';
  }
  fclose(in);
  if (hangs) hang();
}

static CK_RV readConf(void) {
  FILE* in = openConf();
  /* No configuration makes C_Initialize fail, whereas the constructor lets the library load
     without one. */
  if (in == NULL) return CKR_GENERAL_ERROR;
  /* An attr line has to fit in here, which leaves room for a value of about 8 KB at two digits a
     byte. */
  char line[16384];
  while (fgets(line, sizeof line, in) != NULL) {
    char word[32];
    /* Blank lines are skipped, and lines starting with an unknown word have no effect. */
    if (sscanf(line, "%31s", word) != 1) continue;
    if (strcmp(word, "fault") == 0) {
      char name[32];
      if (sscanf(line, "fault %31s", name) != 1) continue;
      for (size_t i = 0; i < sizeof faultNames / sizeof faultNames[0]; ++i) {
        /* With several fault lines the last known name wins; an unknown name changes nothing. */
        if (strcmp(name, faultNames[i]) == 0) fault = (enum fault)i;
      }
    } else if (strcmp(word, "log") == 0) {
      char logPath[4096];
      /* Written while the file is being read, so a C_Initialize that goes on to hang is logged as
         well. */
      if (sscanf(line, "log %4095s", logPath) == 1) appendLog(logPath);
    } else if (strcmp(word, "mark") == 0) {
      if (sscanf(line, "mark %4095s", markPath) != 1) markPath[0] = '\0';
    } else if (strcmp(word, "object") == 0 && objectCount < maxObjects) {
      ++objectCount;
    } else if (strcmp(word, "attr") == 0 && objectCount > 0) {
      struct object* o = &objects[objectCount - 1];
      unsigned long type = 0;
      int at = 0;
      /* %n does not count towards sscanf's result, so 1 means the type was read, and at is then
         where the hexadecimal digits begin: 7 in "attr 3 74657374". */
      if (o->count == maxAttributes || sscanf(line, "attr %lu %n", &type, &at) != 1) continue;
      struct attribute* a = &o->attrs[o->count++];
      a->type = type;
      /* Two digits make one byte, so half the line is more than enough; the extra byte keeps the
         request above zero. */
      a->value = malloc(strlen(line) / 2 + 1);
      a->size = 0;
      /* Stops at the first pair that is not two hexadecimal digits, so a lone last digit is
         dropped. The digits 74657374 give the four bytes 0x74, 0x65, 0x73 and 0x74. */
      for (const char* p = line + at; hexValue(p[0]) >= 0 && hexValue(p[1]) >= 0; p += 2) {
        a->value[a->size++] = (unsigned char)(hexValue(p[0]) * 16 + hexValue(p[1]));
      }
    }
  }
  fclose(in);
  return CKR_OK;
}

/* When a type is listed twice in an object, the first entry counts. */
static const struct attribute* find(const struct object* o, CK_ATTRIBUTE_TYPE type) {
  for (int i = 0; i < o->count; ++i) {
    if (o->attrs[i].type == type) return &o->attrs[i];
  }
  return NULL;
}

static CK_RV initialize(CK_VOID_PTR args) {
  (void)args;
  /* Must run before the test below, since it is what sets fault. */
  CK_RV rv = readConf();
  if (fault == faultHangInitialize) hang();
  return rv;
}

static CK_RV finalize(CK_VOID_PTR reserved) {
  (void)reserved;
  return CKR_OK;
}

static CK_RV getInfo(CK_INFO_PTR info) {
  memset(info, 0, sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 40;
  memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  return CKR_OK;
}

static CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  (void)present;
  if (fault == faultHangSlotList) hang();
  if (fault == faultPrintSlotList) {
    printf("slots of the test module\n");
    /* Standard output is buffered when it is not a terminal; without the flush the line might not
       come out during this call. */
    fflush(stdout);
    /* Comes after the flush, so the mark's presence means the line has been written. */
    if (markPath[0] != '\0') fclose(fopen(markPath, "w"));
  }
  /* Claims the count both when asked for it and when given a buffer, and leaves slots untouched. */
  if (fault == faultSlots2To60) {
    *count = (CK_ULONG)1 << 60;
    return CKR_OK;
  }
  if (slots != NULL) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    /* The one slot ID that getSlotInfo, getTokenInfo and openSession accept. */
    slots[0] = 1;
  }
  *count = 1;
  return CKR_OK;
}

/* PKCS#11 text fields have a fixed width, are filled with blanks and carry no terminating zero.
   "0001" in the 16-byte serial number is followed by 12 blanks; longer text is cut. */
static void pad(unsigned char* field, size_t size, const char* text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text) < size ? strlen(text) : size);
}

static CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (slot != 1) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof *info);
  pad(info->slotDescription, sizeof info->slotDescription, "Corvelle test slot");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Corvelle tests");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

static CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (slot != 1) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof *info);
  pad(info->label, sizeof info->label, "Token de teste");
  pad(info->manufacturerID, sizeof info->manufacturerID, "Corvelle tests");
  pad(info->model, sizeof info->model, "test module");
  pad(info->serialNumber, sizeof info->serialNumber, "0001");
  /* CKF_LOGIN_REQUIRED is not set, so the token presents itself as usable without a login. */
  info->flags = CKF_TOKEN_INITIALIZED;
  return CKR_OK;
}

/* Every session gets handle 1 and the functions that take a handle ignore it, so all sessions
   share one search state. */
static CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                         CK_SESSION_HANDLE_PTR session) {
  (void)flags, (void)app, (void)notify;
  if (slot != 1) return CKR_SLOT_ID_INVALID;
  *session = 1;
  return CKR_OK;
}

static CK_RV closeSession(CK_SESSION_HANDLE session) {
  (void)session;
  return CKR_OK;
}

static CK_RV closeAllSessions(CK_SLOT_ID slot) {
  (void)slot;
  return CKR_OK;
}

static CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  (void)session;
  memset(info, 0, sizeof *info);
  info->slotID = 1;
  /* Stays public whatever login answers, so Session::LoggedIn gives false for this module. */
  info->state = CKS_RO_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION;
  return CKR_OK;
}

/* Gives the same answer for any user and PIN, without looking at either. */
static CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG size) {
  (void)session, (void)user, (void)pin, (void)size;
  return CKR_USER_ALREADY_LOGGED_IN;
}

static CK_RV logout(CK_SESSION_HANDLE session) {
  (void)session;
  return CKR_OK;
}

/* Leaves a null pointer and a size of zero, so it may run before the first search or twice in a
   row. */
static void endSearch(void) {
  for (CK_ULONG i = 0; i < findTemplateSize; ++i) free(findTemplate[i].pValue);
  free(findTemplate);
  findTemplate = NULL;
  findTemplateSize = 0;
}

static CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR match, CK_ULONG count) {
  (void)session;
  findNext = 0;
  /* Has to come before findTemplateSize is changed: it uses the old size to free the old values. */
  endSearch();
  findTemplateSize = count;
  /* An empty template holds no conditions, so matches accepts every object. */
  if (count == 0) return CKR_OK;
  findTemplate = calloc(count, sizeof *findTemplate);
  for (CK_ULONG i = 0; i < count; ++i) {
    findTemplate[i].type = match[i].type;
    findTemplate[i].ulValueLen = match[i].ulValueLen;
    /* One byte more than needed, so that an empty value does not become malloc(0), which may
       return null. */
    findTemplate[i].pValue = malloc(match[i].ulValueLen + 1);
    memcpy(findTemplate[i].pValue, match[i].pValue, match[i].ulValueLen);
  }
  return CKR_OK;
}

/* An object lacking one of the template's attributes does not match. Sizes are compared before the
   bytes, so memcmp stays within both buffers. */
static int matches(const struct object* o) {
  for (CK_ULONG i = 0; i < findTemplateSize; ++i) {
    const struct attribute* a = find(o, findTemplate[i].type);
    if (a == NULL || a->size != findTemplate[i].ulValueLen ||
        memcmp(a->value, findTemplate[i].pValue, a->size) != 0) {
      return 0;
    }
  }
  return 1;
}

static CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR found, CK_ULONG max,
                         CK_ULONG_PTR count) {
  (void)session;
  *count = 0;
  if (fault == faultCrashFind) raise(SIGSEGV);
  if (fault == faultFindEndless) {
    /* Fills the whole buffer with handle 1 on each call, so Session::Find gets 32 objects a time
       until it reaches its own limit. */
    for (CK_ULONG i = 0; i < max; ++i) found[i] = 1;
    *count = max;
    return CKR_OK;
  }
  /* findNext survives between calls and also moves past objects that do not match, so the next
     call resumes where this one stopped and finally reports 0. */
  while (findNext < (CK_ULONG)objectCount && *count < max) {
    if (matches(&objects[findNext])) found[(*count)++] = findNext + 1;
    ++findNext;
  }
  /* The buffer holds only real handles; just the count is false. Asked for 32, it claims 1032. An
     empty answer is left at 0. */
  if (fault == faultFindOvercount && *count > 0) *count = max + 1000;
  return CKR_OK;
}

static CK_RV findObjectsFinal(CK_SESSION_HANDLE session) {
  (void)session;
  endSearch();
  return CKR_OK;
}

static CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                               CK_ULONG count) {
  (void)session;
  if (object < 1 || object > (CK_ULONG)objectCount) return CKR_OBJECT_HANDLE_INVALID;
  const struct object* o = &objects[object - 1];
  CK_RV rv = CKR_OK;
  /* One bad attribute does not stop the rest: they are still filled in, and rv keeps the last
     failure. */
  for (CK_ULONG i = 0; i < count; ++i) {
    const struct attribute* a = find(o, attrs[i].type);
    if (a == NULL) {
      attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    /* size is what gets reported, while a->size governs the room check and the copy, so a false
       length never moves more bytes than the object has. */
    CK_ULONG size = a->size;
    if (attrs[i].type == CKA_VALUE) {
      /* One below CK_UNAVAILABLE_INFORMATION, which is (CK_ULONG)-1, so a caller cannot take it
         for that marker and has to judge it as a length. */
      if (fault == faultValueMinus2) size = (CK_ULONG)-2;
      if (fault == faultValue2To62) size = (CK_ULONG)1 << 62;
      if (fault == faultValue2To31) size = (CK_ULONG)1 << 31;
    }
    if (attrs[i].pValue == NULL) {
      attrs[i].ulValueLen = size;
    } else if (attrs[i].ulValueLen < a->size) {
      attrs[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      memcpy(attrs[i].pValue, a->value, a->size);
      attrs[i].ulValueLen = size;
    }
  }
  return rv;
}

/* Accepts any mechanism and any key handle, even one that names no object; the outcome is decided
   in sign. */
static CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  (void)session, (void)mechanism, (void)key;
  return CKR_OK;
}

static CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG size, CK_BYTE_PTR out,
                  CK_ULONG_PTR outSize) {
  (void)session, (void)data, (void)size, (void)out;
  /* Takes effect on the first C_Sign call, which in Session::Sign is the one asking for the
     length. */
  if (fault == faultHangSign) hang();
  if (fault == faultSign2To62) {
    *outSize = (CK_ULONG)1 << 62;
    return CKR_OK;
  }
  /* The module cannot sign: without a sign fault, every C_Sign ends here. */
  return CKR_FUNCTION_FAILED;
}

/* Functions not named here are null pointers, so a caller must keep to those listed. */
static CK_FUNCTION_LIST functions = {
    .version = {2, 40},
    .C_Initialize = initialize,
    .C_Finalize = finalize,
    .C_GetInfo = getInfo,
    .C_GetSlotList = getSlotList,
    .C_GetSlotInfo = getSlotInfo,
    .C_GetTokenInfo = getTokenInfo,
    .C_OpenSession = openSession,
    .C_CloseSession = closeSession,
    .C_CloseAllSessions = closeAllSessions,
    .C_GetSessionInfo = getSessionInfo,
    .C_Login = login,
    .C_Logout = logout,
    .C_GetAttributeValue = getAttributeValue,
    .C_FindObjectsInit = findObjectsInit,
    .C_FindObjects = findObjects,
    .C_FindObjectsFinal = findObjectsFinal,
    .C_SignInit = signInit,
    .C_Sign = sign,
};

/* Hands out a pointer to static storage, which the caller must not free. It depends on no
   configuration, so it works before C_Initialize. */
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  *list = &functions;
  return CKR_OK;
}

/* The part of CoreFoundation that the keychain signer calls, declared for
 * systems that lack the framework. Names and C signatures are the
 * framework's, so the same signer source builds against the real one; the
 * implementation behind them is the in-process stand-in of this folder.
 * Nothing beyond what the signer uses is declared here. */
#ifndef CORVELLE_STANDIN_COREFOUNDATION_H
#define CORVELLE_STANDIN_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef SInt32 OSStatus;
/* Signed, so that functions can answer kCFNotFound and can recognise a negative length or index. */
typedef signed long CFIndex;
typedef unsigned long CFTypeID;
typedef UInt32 CFStringEncoding;

/* Any reference converts to this without a cast, so the compiler cannot catch a wrong kind here.
   The functions check the kind at run time. */
typedef const void* CFTypeRef;
/* Separate struct types make it a compile error to pass, say, a data reference where a string is
   wanted. */
typedef const struct StandinCFAllocator* CFAllocatorRef;
typedef const struct StandinCFString* CFStringRef;
typedef const struct StandinCFData* CFDataRef;
typedef const struct StandinCFArray* CFArrayRef;
typedef const struct StandinCFDictionary* CFDictionaryRef;
typedef const struct StandinCFBoolean* CFBooleanRef;
typedef struct StandinCFError* CFErrorRef;
/* A domain is a string object, so compare its text and not just its address. */
typedef CFStringRef CFErrorDomain;

enum { kCFStringEncodingUTF8 = 0x08000100 };
/* The answer of CFStringGetMaximumSizeForEncoding for a negative or too large length, or for an
   encoding other than UTF-8. */
enum { kCFNotFound = -1 };

extern const CFAllocatorRef kCFAllocatorDefault;
extern const CFBooleanRef kCFBooleanTrue;

/* Returns the pointer that the dictionary will store, which need not be the one passed in. */
typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
/* Called in lookups with the stored key first and the sought key second. */
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFIndex (*CFDictionaryHashCallBack)(const void* value);

/* Members may be NULL: without retain or release the dictionary manages no references, and without
   equal it compares addresses. */
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;

/* Has no hash, because values are not searched for. */
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

/* Returns the same handle. A successful call has to be balanced by one CFRelease. */
CFTypeRef CFRetain(CFTypeRef cf);
/* Does not accept NULL quietly as free does: the call is noted as a problem. */
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

CFTypeID CFStringGetTypeID(void);
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
/* The length is in UTF-16 units, so it cannot serve as a buffer size. Pass it to
   CFStringGetMaximumSizeForEncoding and add one for the terminator. */
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);

CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
const UInt8* CFDataGetBytePtr(CFDataRef theData);

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys,
                                   const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

CFIndex CFErrorGetCode(CFErrorRef err);
CFErrorDomain CFErrorGetDomain(CFErrorRef err);
/* As the word Copy signals, the caller owns the result, unlike that of CFErrorGetDomain. */
CFStringRef CFErrorCopyDescription(CFErrorRef err);

#ifdef __cplusplus
}
#endif

#endif

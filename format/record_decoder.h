// The one reader of the entry stream's records (format/payload_format.h):
// fed decoded bytes in pieces of any size, it gives each record's name,
// kind, size and link target as soon as its head is whole, then a file's
// content as pieces that point into the bytes it was fed, never copied.
// Header-only and free of I/O, for the launcher and the tool alike.
//
//   RecordDecoder decoder;
//   startRecordDecoder(&decoder, 0);
//   for each piece:
//     while ((event = nextRecordEvent(&decoder, &bytes, &size)) != RecordEvent::More) ...
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "format/payload_format.h"

enum class RecordEvent {
  More,       // every byte handed in is taken: feed the next ones
  File,       // a file's head: name, flags and size
  Content,    // the next piece of the current file's content
  FileEnd,    // the current file's last byte is taken (right after File when empty)
  Link,       // a whole link record: name, flags and target (possibly empty)
  StreamEnd,  // the end marker; any byte after it is a failure
  Failed,     // see error; every later call fails the same way
};

enum class RecordError {
  None,
  NameTooLong,    // no NUL within ENTRY_STRING_MAX bytes of a name
  TargetTooLong,  // the same for a link target
  BytesAfterEnd,
};

enum class RecordPart { Name, Flags, Target, Size, Content, Ended };

struct RecordDecoder {
  // The current record, NUL-terminated strings.
  char name[ENTRY_NAME_SIZE];
  size_t nameLength;
  unsigned char flags;
  uint64_t size;  // a file's content length, or a link target's length
  char target[ENTRY_NAME_SIZE];
  // A Content event's piece, and where it lies in the file.
  const unsigned char* content;
  size_t contentSize;
  uint64_t contentOffset;
  // Stream offsets: the next byte to take, the current record's first byte,
  // and for a failure the first byte of the string, or the byte, at fault.
  uint64_t position;
  uint64_t recordStart;
  uint64_t errorPosition;
  RecordError error;

  RecordPart part;
  size_t partDone;
  uint64_t contentLeft;
  unsigned char sizeBytes[8];
};

// At a record boundary `position` bytes into the stream.
inline void startRecordDecoder(RecordDecoder* decoder, uint64_t position) {
  decoder->nameLength = 0;
  decoder->name[0] = '\0';
  decoder->target[0] = '\0';
  decoder->flags = 0;
  decoder->size = 0;
  decoder->content = nullptr;
  decoder->contentSize = 0;
  decoder->contentOffset = 0;
  decoder->position = position;
  decoder->recordStart = position;
  decoder->errorPosition = 0;
  decoder->error = RecordError::None;
  decoder->part = RecordPart::Name;
  decoder->partDone = 0;
  decoder->contentLeft = 0;
}

// Inside the content of a file whose head was read elsewhere (an indexed
// frame that starts there): `contentOffset` bytes of its `size` are behind,
// and the next byte is at stream offset `position`.
inline void resumeRecordDecoderInContent(RecordDecoder* decoder, const char* name,
                                         size_t nameLength, unsigned char flags, uint64_t size,
                                         uint64_t contentOffset, uint64_t position) {
  startRecordDecoder(decoder, position);
  memcpy(decoder->name, name, nameLength);
  decoder->name[nameLength] = '\0';
  decoder->nameLength = nameLength;
  decoder->flags = flags;
  decoder->size = size;
  decoder->recordStart = position - contentOffset - entryRecordHeaderLength(nameLength, flags);
  decoder->part = RecordPart::Content;
  decoder->contentOffset = contentOffset;
  decoder->contentLeft = size - contentOffset;
}

// Between two records: the next byte begins a name or the end marker.
inline bool atRecordBoundary(const RecordDecoder* decoder) {
  return decoder->part == RecordPart::Name && decoder->partDone == 0;
}

namespace record_decoder_detail {

inline RecordEvent fail(RecordDecoder* decoder, RecordError error, uint64_t at) {
  decoder->error = error;
  decoder->errorPosition = at;
  return RecordEvent::Failed;
}

inline void take(RecordDecoder* decoder, const unsigned char** bytes, size_t* size, size_t n) {
  *bytes += n;
  *size -= n;
  decoder->position += n;
}

// Appends to a NUL-terminated string up to its NUL; true once the NUL is
// taken. A string of more than ENTRY_STRING_MAX bytes fails.
inline bool takeString(RecordDecoder* decoder, char* text, const unsigned char** bytes,
                       size_t* size, bool* tooLong) {
  const void* nul = memchr(*bytes, 0, *size);
  size_t length =
      nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - *bytes) : *size;
  if (decoder->partDone + length > ENTRY_STRING_MAX) {
    *tooLong = true;
    return false;
  }
  memcpy(text + decoder->partDone, *bytes, length);
  decoder->partDone += length;
  text[decoder->partDone] = '\0';
  take(decoder, bytes, size, nul != nullptr ? length + 1 : length);
  return nul != nullptr;
}

}  // namespace record_decoder_detail

// Takes bytes from *bytes (advancing it and shrinking *size) up to the next
// event and returns it; More once all of them are taken.
inline RecordEvent nextRecordEvent(RecordDecoder* decoder, const unsigned char** bytes,
                                   size_t* size) {
  using namespace record_decoder_detail;
  if (decoder->error != RecordError::None) return RecordEvent::Failed;
  for (;;) {
    if (decoder->part == RecordPart::Content) {
      if (decoder->contentLeft == 0) {
        decoder->part = RecordPart::Name;
        decoder->partDone = 0;
        return RecordEvent::FileEnd;
      }
      if (*size == 0) return RecordEvent::More;
      size_t piece =
          decoder->contentLeft < *size ? static_cast<size_t>(decoder->contentLeft) : *size;
      decoder->content = *bytes;
      decoder->contentSize = piece;
      decoder->contentOffset = decoder->size - decoder->contentLeft;
      decoder->contentLeft -= piece;
      take(decoder, bytes, size, piece);
      return RecordEvent::Content;
    }
    if (*size == 0) return RecordEvent::More;
    bool tooLong = false;
    switch (decoder->part) {
      case RecordPart::Name:
        if (decoder->partDone == 0) decoder->recordStart = decoder->position;
        if (!takeString(decoder, decoder->name, bytes, size, &tooLong)) {
          if (tooLong) return fail(decoder, RecordError::NameTooLong, decoder->recordStart);
          continue;
        }
        decoder->nameLength = decoder->partDone;
        if (decoder->nameLength == 0) {
          decoder->part = RecordPart::Ended;
          return RecordEvent::StreamEnd;
        }
        decoder->part = RecordPart::Flags;
        continue;
      case RecordPart::Flags:
        decoder->flags = **bytes;
        take(decoder, bytes, size, 1);
        decoder->partDone = 0;
        decoder->target[0] = '\0';
        decoder->part =
            (decoder->flags & ENTRY_FLAG_SYMLINK) != 0 ? RecordPart::Target : RecordPart::Size;
        continue;
      case RecordPart::Target:
        if (!takeString(decoder, decoder->target, bytes, size, &tooLong)) {
          if (tooLong) {
            return fail(decoder, RecordError::TargetTooLong,
                        decoder->recordStart + decoder->nameLength + 2);
          }
          continue;
        }
        decoder->size = decoder->partDone;
        decoder->part = RecordPart::Name;
        decoder->partDone = 0;
        return RecordEvent::Link;
      case RecordPart::Size: {
        size_t piece = sizeof decoder->sizeBytes - decoder->partDone;
        if (piece > *size) piece = *size;
        memcpy(decoder->sizeBytes + decoder->partDone, *bytes, piece);
        decoder->partDone += piece;
        take(decoder, bytes, size, piece);
        if (decoder->partDone < sizeof decoder->sizeBytes) continue;
        decoder->size = loadLittleEndian64(decoder->sizeBytes);
        decoder->contentLeft = decoder->size;
        decoder->contentOffset = 0;
        decoder->part = RecordPart::Content;
        return RecordEvent::File;
      }
      case RecordPart::Ended:
        return fail(decoder, RecordError::BytesAfterEnd, decoder->position);
      case RecordPart::Content:
        break;
    }
  }
}

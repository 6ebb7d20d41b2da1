// Large list replies read on several threads: what the single-pass reader and the parallel
// list share.
#pragma once

#include <cstddef>

namespace ombrix::detail {

struct FieldDesc;
struct RecordDesc;

// One item of a list of records: the text [b, e) must hold exactly one record or null (with
// whitespace around it), read into `elem` by the single-pass reader. False for anything the
// reader does not take.
bool ReadListItem(const char* b, const char* e, void* elem, const RecordDesc& sd, int depth);

enum class ParallelRead { kNotTaken, kDone, kFailed };

// The list at `p` (its opening bracket), the member `m` of field `f`, on several threads when
// it is large and the process asks for more than one. kDone leaves `p` after the closing
// bracket; kFailed leaves the reply to the reference; kNotTaken leaves everything as it was.
ParallelRead ParallelList(const char*& p, const char* e, char* m, const FieldDesc& f, int depth);

}  // namespace ombrix::detail

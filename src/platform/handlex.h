// Allocation of the record behind a HANDLE, shared by the files, events and
// threads of this layer.
#pragma once

#include "platform/winfile.h"

#include <cstdlib>

// A zeroed record of the given kind; NULL when memory is short.
inline _HANDLEX* NewHandleX(_HANDLEX_TYPE type)
{
    auto* h = static_cast<_HANDLEX*>(calloc(1, sizeof(_HANDLEX)));
    if (h != nullptr)
        h->type = type;
    return h;
}

inline void FreeHandleX(_HANDLEX* h)
{
    free(h);
}

// NULL and INVALID_HANDLE_VALUE never name a record.
inline bool IsUsableHandle(HANDLE h)
{
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// A file record, or NULL when the handle is not one.
inline _HANDLEX* FileHandleX(HANDLE h)
{
    if (!IsUsableHandle(h))
        return nullptr;
    auto* hx = static_cast<_HANDLEX*>(h);
    return hx->type == HANDLEX_FILE ? hx : nullptr;
}

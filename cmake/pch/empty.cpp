// The translation unit that owns a shared precompiled header.

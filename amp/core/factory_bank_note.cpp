// Carries the factory sound bank inside the image that links this object, as
// one allocated ELF note (owner "Zendri", type "ZABK") whose descriptor is
// the bank's bytes. The loader maps it with the image and the reader finds it
// through the image's PT_NOTE headers; nothing refers to it by symbol, so the
// object is linked directly rather than from an archive.
#ifndef ZENDRI_AMP_BANK_FILE
#error "ZENDRI_AMP_BANK_FILE names the bank to embed"
#endif

__asm__(
    ".pushsection .note.zendri.amp_bank,\"a\",@note\n"
    ".balign 4\n"
    ".long 7\n"
    ".long 2f - 1f\n"
    ".long 0x4b42415a\n"
    ".asciz \"Zendri\"\n"
    ".balign 4\n"
    "1:\n"
    ".incbin \"" ZENDRI_AMP_BANK_FILE "\"\n"
    "2:\n"
    ".balign 4\n"
    ".popsection\n");

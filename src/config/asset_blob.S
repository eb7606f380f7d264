/* The compressed front end, written by asset_gen next to the generated table source. */
    .section .rodata.talvenor_asset_blob, "a", @progbits
    .balign 16
    .globl talvenor_asset_blob
    .type talvenor_asset_blob, @object
talvenor_asset_blob:
    .incbin "asset_blob.bin"
talvenor_asset_blob_end:
    .size talvenor_asset_blob, talvenor_asset_blob_end - talvenor_asset_blob

    .balign 8
    .globl talvenor_asset_blob_size
    .type talvenor_asset_blob_size, @object
talvenor_asset_blob_size:
    .quad talvenor_asset_blob_end - talvenor_asset_blob
    .size talvenor_asset_blob_size, 8

    .section .note.GNU-stack, "", @progbits

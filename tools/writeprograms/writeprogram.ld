/* The flash write program runs from on-chip RAM at 0xFFE080, where the boot
   ROM stores the bytes it receives. Only .text becomes the image; the work
   areas behind it are addresses in the source, not sections. The COFF back
   end always emits .vectors, which has to be placed somewhere: it stays
   empty, as the program takes no interrupts. */
OUTPUT_FORMAT("coff-h8300")
OUTPUT_ARCH(h8300s)
ENTRY(Start)

MEMORY
{
  ram : o = 0xFFE080, l = 0x1F80
}

SECTIONS
{
  .vectors 0 : { *(.vectors) }
  .text : { *(.text) } > ram
  .data : { *(.data) } > ram
  .bss : { *(.bss) *(COMMON) } > ram
}

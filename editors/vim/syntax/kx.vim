" Vim syntax file for the kx language (PRAM work-time algorithms).
if exists("b:current_syntax")
  finish
endif

syn keyword kxConditional if else
syn keyword kxRepeat      for while do
syn keyword kxParallel    pardo
syn keyword kxStatement   return sort
syn keyword kxStructure   type
syn keyword kxStorage     input output
syn keyword kxType        int float char void
syn keyword kxBuiltin     log sqrt logf sqrtf
syn keyword kxTodo        contained TODO FIXME XXX NOTE

" Numbers: ints, and floats with a digit after the point or an exponent.
syn match kxNumber "\<\d\+\>"
syn match kxFloat  "\<\d\+\.\d\+\([eE][-+]\=\d\+\)\=\>"
syn match kxFloat  "\.\d\+\([eE][-+]\=\d\+\)\=\>"
syn match kxFloat  "\<\d\+[eE][-+]\=\d\+\>"
syn match kxChar   "'[^']'"
syn region kxString start=+"+ end=+"+ oneline

" Directives: #mode with its memory mode, #include (once) with its file.
syn match kxPreProc  "^\s*#\s*mode\>" nextgroup=kxModeName skipwhite
syn match kxModeName "\<\(EREW\|CREW\|cCRCW\)\>" contained
syn match kxInclude  "^\s*#\s*include\>\(\s\+once\>\)\=" nextgroup=kxIncluded skipwhite
syn region kxIncluded start=+"+ end=+"+ oneline contained

" Breakpoints: @1, @2 (condition).
syn match kxBreakpoint "@\d\+"

" Members and sizes of arrays: A.size, A.dim.
syn match kxArrayInfo "\.\(size\|dim\)\>"ms=s+1

syn region kxComment start="/\*" end="\*/" contains=kxTodo,@Spell
syn match  kxComment "//.*$" contains=kxTodo,@Spell
syn sync ccomment kxComment minlines=50

hi def link kxConditional Conditional
hi def link kxRepeat      Repeat
hi def link kxParallel    Repeat
hi def link kxStatement   Statement
hi def link kxStructure   Structure
hi def link kxStorage     StorageClass
hi def link kxType        Type
hi def link kxBuiltin     Function
hi def link kxTodo        Todo
hi def link kxNumber      Number
hi def link kxFloat       Float
hi def link kxChar        Character
hi def link kxString      String
hi def link kxPreProc     PreProc
hi def link kxModeName    Constant
hi def link kxInclude     Include
hi def link kxIncluded    String
hi def link kxBreakpoint  Debug
hi def link kxArrayInfo   Identifier
hi def link kxComment     Comment

let b:current_syntax = "kx"

" Vim filetype plugin for kx source files: comments, indentation, and kxc as the compiler
" (:make compiles the current file, :copen lists the errors).
if exists("b:did_ftplugin")
  finish
endif
let b:did_ftplugin = 1

setlocal comments=s1:/*,mb:*,ex:*/,:// commentstring=//\ %s
setlocal formatoptions-=t formatoptions+=croql
setlocal cindent cinkeys-=0#
setlocal suffixesadd=.kx

" kxc reports "file:line:column: message"; older versions wrote "file line column: message"
" for errors found while generating code.
setlocal makeprg=kxc\ -o\ %:r.kxb\ %
setlocal errorformat=%f:%l:%c:\ %m,%f\ %l\ %c:\ %m,%-G%.%#

let b:undo_ftplugin = "setlocal comments< commentstring< formatoptions< cindent< cinkeys<"
      \ . " suffixesadd< makeprg< errorformat<"

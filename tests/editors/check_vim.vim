" Checks the Vim files on the sample: run by vim -es with the editor files first in
" 'runtimepath' and the sample as the file being edited. $KX_EXPECTED names the golden
" file (line, token text, TextMate scope, Vim group, tab-separated). Failures are written
" to standard output and end Vim with status 1.
let s:failures = []

if v:errmsg != ''
  call add(s:failures, 'loading reported: ' . v:errmsg)
endif
if &filetype != 'kx'
  call add(s:failures, 'filetype is "' . &filetype . '", not kx')
endif
if get(b:, 'current_syntax', '') != 'kx'
  call add(s:failures, 'the kx syntax is not loaded')
endif
if &l:commentstring != '// %s'
  call add(s:failures, 'commentstring is "' . &l:commentstring . '"')
endif
if &l:makeprg !~# '^kxc '
  call add(s:failures, 'makeprg is "' . &l:makeprg . '"')
endif

" The errorformat reads kxc's messages.
let s:messages = ['prog.kx:3:7: syntax error, unexpected ''}''', 'lib.kx 12 4: range check error']
let s:items = getqflist({'lines': s:messages, 'efm': &l:errorformat}).items
if len(s:items) != 2 || s:items[0].lnum != 3 || s:items[0].col != 7 || s:items[1].lnum != 12
      \ || s:items[1].col != 4 || s:items[0].text !~# '^syntax error' || bufname(s:items[1].bufnr) != 'lib.kx'
  call add(s:failures, 'errorformat reads: ' . string(s:items))
endif

for s:row in readfile($KX_EXPECTED)
  if s:row =~ '^#' || s:row == ''
    continue
  endif
  let [s:line, s:text, s:scope, s:group] = split(s:row, "\t")
  let s:col = stridx(getline(s:line), s:text) + 1
  if s:col == 0
    call add(s:failures, 'line ' . s:line . ' has no "' . s:text . '"')
    continue
  endif
  let s:got = synIDattr(synID(s:line, s:col, 1), 'name')
  if s:got !=# s:group
    call add(s:failures, 'line ' . s:line . ', "' . s:text . '": expected ' . s:group . ', got "' . s:got . '"')
  endif
endfor

if empty(s:failures)
  qall!
endif
for s:f in s:failures
  verbose echo s:f
endfor
cquit

" kx source files
autocmd BufNewFile,BufRead *.kx setfiletype kx

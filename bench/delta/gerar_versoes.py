"""Writes three versions of one app of about TOTAL_MIB MiB in about FILES
files (mostly incompressible bytes with some text, deflated): v1.zip, then
v2-1.zip and v2-20.zip, where 1 and 20 files spread over the app have new
content of the same size. Prints the three sizes.

usage: gerar_versoes.py PASTA [TOTAL_MIB] [FILES]
"""
import os
import random
import sys
import zipfile

pasta = sys.argv[1]
total = int(sys.argv[2]) if len(sys.argv) > 2 else 200
arquivos = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
por_arquivo = int(total * 1048576 / 0.95 / arquivos)
texto = b"Zavudiv instala apps portateis sem instalador proprio. " * 64


def conteudo(i, semente):
    g = random.Random(semente * 100003 + i)
    metade = por_arquivo * 95 // 100
    return g.randbytes(metade) + (texto * (metade // len(texto) + 1))[: por_arquivo - metade]


def escrever(nome, mudados):
    caminho = os.path.join(pasta, nome)
    with zipfile.ZipFile(caminho, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        info = zipfile.ZipInfo("bin/app")
        info.external_attr = 0o100755 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, b"#!/bin/sh\necho grande\n")
        for i in range(arquivos):
            z.writestr("dados/%02d/arquivo-%04d.bin" % (i % 50, i), conteudo(i, 2 if i in mudados else 1))
    return os.path.getsize(caminho)


passo = arquivos // 20
print(escrever("v1.zip", set()), escrever("v2-1.zip", {arquivos // 2}),
      escrever("v2-20.zip", {passo * k + 7 for k in range(20)}))

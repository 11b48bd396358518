"""Writes a zip package of about TOTAL_MIB MiB in about FILES files, like a
real app: an executable, and data files that are mostly incompressible
bytes (as media and compiled code are) with some text, deflated.

usage: gerar_pacote.py SAIDA.zip [TOTAL_MIB] [FILES]
"""
import os
import random
import sys
import zipfile

saida = sys.argv[1]
total = int(sys.argv[2]) if len(sys.argv) > 2 else 200
arquivos = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
# 95 % random bytes: the deflated package comes out close to TOTAL_MIB.
por_arquivo = int(total * 1048576 / 0.95 / arquivos)
texto = (b"Zavudiv instala apps portateis sem instalador proprio. " * 64)
gerador = random.Random(42)

with zipfile.ZipFile(saida, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    info = zipfile.ZipInfo("bin/app")
    info.external_attr = (0o100755 << 16)
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, b"#!/bin/sh\necho grande\n")
    for i in range(arquivos):
        metade = por_arquivo * 95 // 100
        dados = gerador.randbytes(metade) + (texto * (metade // len(texto) + 1))[: por_arquivo - metade]
        z.writestr("dados/%02d/arquivo-%04d.bin" % (i % 50, i), dados)
print(os.path.getsize(saida))

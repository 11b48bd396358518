"""The same derivation done independently with Python's standard library
(unicodedata + hashlib), timed the same way as bench_kdf: wall and CPU time
of each derivation, then the key."""
import hashlib
import sys
import time
import unicodedata

n = int(sys.argv[1]) if len(sys.argv) > 1 else 5
senha = sys.argv[2] if len(sys.argv) > 2 else "senha-de-bench"
email = sys.argv[3] if len(sys.argv) > 3 else "bench@zavudiv.local"

chave = ""
for _ in range(n):
    inicio = time.perf_counter()
    cpu_inicio = time.thread_time()
    normalizado = unicodedata.normalize("NFC", email).strip().lower()
    sal = hashlib.sha256(("zavudiv:" + normalizado).encode("utf-8")).digest()
    chave = hashlib.pbkdf2_hmac("sha256", unicodedata.normalize("NFC", senha).encode("utf-8"),
                                sal, 600000, 32).hex()
    cpu_fim = time.thread_time()
    print("ms %.3f" % ((time.perf_counter() - inicio) * 1000))
    print("cpu %.3f" % ((cpu_fim - cpu_inicio) * 1000))
print("chave " + chave)

// Windows implementation of programs run for their output. The program runs
// in a job object that kills everything in it when its handle closes, so a
// limit that runs out (or any way out of this function) takes its helpers
// too. Each pipe is read by a thread of its own; the lines are handed over on
// the calling thread.
#include "plataforma/saida.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "plataforma/comum_win32.h"

namespace zavudiv::plataforma {

using win32::Handle;
using win32::largo;

namespace {

// Splits one stream into lines, keeping at most `maxima` bytes of each.
class Linhas {
 public:
  Linhas(Fluxo fluxo, std::size_t maxima) : fluxo_(fluxo), maxima_(maxima) {}
  // Bytes of an unfinished line stay in atual_ between calls, so a line split across two blocks
  // still comes out once. With maxima_ 3, "abcdef\n" is handed over as "abc" and the rest is
  // dropped. The view given to linha points into atual_, which is cleared right after, so a
  // callback that keeps the text must copy it.
  void receber(const std::string& dados, const std::function<void(Fluxo, std::string_view)>& linha) {
    for (const char c : dados) {
      if (c == '\n') {
        if (!atual_.empty() && atual_.back() == '\r') atual_.pop_back();
        linha(fluxo_, atual_);
        atual_.clear();
        pendente_ = false;
        continue;
      }
      // Set even when the byte is dropped for length, so a line counts as started although atual_
      // may be empty.
      pendente_ = true;
      if (atual_.size() < maxima_) atual_.push_back(c);
    }
  }
  // Hands over a last line that had no newline: after "a\nb" it gives "b", after "a\n" nothing.
  void terminar(const std::function<void(Fluxo, std::string_view)>& linha) {
    if (pendente_) linha(fluxo_, atual_);
    atual_.clear();
    pendente_ = false;
  }

 private:
  Fluxo fluxo_;
  std::size_t maxima_;
  std::string atual_;
  bool pendente_ = false;
};

// What the two reader threads hand to the calling thread.
struct Caixa {
  std::mutex trava;
  std::condition_variable chegou;
  struct Bloco {
    // 0 is standard output and 1 standard error; the caller uses it as an index into aberto and
    // linhas.
    int fluxo;
    std::string dados;  // empty: the stream ended
  };
  std::deque<Bloco> blocos;
};

// Owns `tubo` from the moment the thread starts and closes it at the end. Its own shared_ptr keeps
// the queue alive for as long as it runs.
void ler_tubo(HANDLE tubo, int fluxo, std::shared_ptr<Caixa> caixa) {
  char bloco[65536];
  while (true) {
    DWORD lidos = 0;
    // Once every write end is closed and the pipe is drained, ReadFile fails, which is the normal
    // end. Other read errors end the stream the same way.
    if (!ReadFile(tubo, bloco, sizeof bloco, &lidos, nullptr) || lidos == 0) break;
    std::lock_guard<std::mutex> guarda(caixa->trava);
    caixa->blocos.push_back({fluxo, std::string(bloco, lidos)});
    caixa->chegou.notify_all();
  }
  CloseHandle(tubo);
  std::lock_guard<std::mutex> guarda(caixa->trava);
  caixa->blocos.push_back({fluxo, std::string()});
  caixa->chegou.notify_all();
}

[[noreturn]] void falhar(const char* o_que, DWORD erro) {
  throw std::system_error(win32::errno_de(erro), std::generic_category(), o_que);
}

// Ends the job and joins the readers on every way out, an exception
// included: no child is left running and no thread reads a closed handle.
struct Execucao {
  Handle trabalho;
  Handle processo;
  std::thread leitores[2];
  // The job takes the helpers along; the second call still ends the program itself when there is
  // no job. Calling this again after the processes are gone does no harm.
  void matar() {
    if (trabalho.valido()) TerminateJobObject(trabalho.h, 1);
    if (processo.valido()) TerminateProcess(processo.h, 1);
  }
  // The body runs before the members are destroyed, so both handles are still open for matar().
  // After a normal run the readers are still joinable, so this also ends helpers left in the job.
  ~Execucao() {
    for (auto& t : leitores) {
      if (!t.joinable()) continue;
      // Only a child that still holds its pipes keeps a reader blocked.
      matar();
      t.join();
    }
  }
};

}  // namespace

FimDoPrograma executar_com_saida(const std::vector<std::string>& argumentos,
                                 const std::function<void(Fluxo, std::string_view)>& linha,
                                 const ComSaida& opcoes) {
  if (argumentos.empty() || argumentos[0].empty()) falhar("CreateProcessW", ERROR_FILE_NOT_FOUND);
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Raw handles until the loop is done, which is why a failure on the second pipe closes the first
  // read end by hand.
  HANDLE leitura[2] = {nullptr, nullptr};
  Handle escrita[2];
  for (int i = 0; i < 2; ++i) {
    if (!CreatePipe(&leitura[i], &escrita[i].h, &herdavel, 0)) {
      const DWORD erro = GetLastError();
      if (i == 1) CloseHandle(leitura[0]);
      falhar("CreatePipe", erro);
    }
    // Only the write ends go to the child.
    SetHandleInformation(leitura[i], HANDLE_FLAG_INHERIT, 0);
  }
  Handle leitura_saida(leitura[0]);
  Handle leitura_erros(leitura[1]);
  // The child's standard input: it reads end of file at once instead of waiting for input.
  Handle nulo(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &herdavel, OPEN_EXISTING, 0,
                          nullptr));
  if (!nulo.valido()) falhar("CreateFileW", GetLastError());

  // Only these three handles are inherited, although CreateProcessW is told to inherit. Otherwise
  // a child could pick up the write end of another call's pipe and keep that pipe from ending. The
  // attribute list stores a pointer to this array, so it must outlive the list.
  HANDLE herdados[3] = {nulo.h, escrita[0].h, escrita[1].h};
  SIZE_T tamanho = 0;
  // This call is expected to fail; it only fills in the size needed.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
  std::vector<unsigned char> memoria(tamanho);
  auto* atributos = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memoria.data());
  if (!InitializeProcThreadAttributeList(atributos, 1, 0, &tamanho)) falhar("atributos", GetLastError());
  // Declared after `memoria`, so the list is deleted before its storage is freed.
  struct Lista {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~Lista() { DeleteProcThreadAttributeList(l); }
  } lista{atributos};
  if (!UpdateProcThreadAttribute(atributos, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, herdados, sizeof herdados, nullptr,
                                 nullptr)) {
    falhar("atributos", GetLastError());
  }
  STARTUPINFOEXW inicio{};
  inicio.StartupInfo.cb = sizeof inicio;
  inicio.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  inicio.StartupInfo.hStdInput = nulo.h;
  inicio.StartupInfo.hStdOutput = escrita[0].h;
  inicio.StartupInfo.hStdError = escrita[1].h;
  inicio.lpAttributeList = atributos;

  Execucao execucao;
  execucao.trabalho.h = CreateJobObjectW(nullptr, nullptr);
  if (execucao.trabalho.valido()) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limites{};
    limites.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(execucao.trabalho.h, JobObjectExtendedLimitInformation, &limites, sizeof limites);
  }

  const std::wstring programa = largo(argumentos[0]);
  // Not const, since CreateProcessW may write into the command line buffer.
  std::wstring comando = win32::linha_de_comando(argumentos);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(programa.c_str(), comando.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &inicio.StartupInfo, &info)) {
    falhar("CreateProcessW", GetLastError());
  }
  execucao.processo.h = info.hProcess;
  // The program is still suspended here, so it cannot start a helper before it belongs to the job.
  if (execucao.trabalho.valido()) AssignProcessToJobObject(execucao.trabalho.h, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  // The child has its copies; with ours closed, the pipes end when it does.
  escrita[0].fechar();
  escrita[1].fechar();

  auto caixa = std::make_shared<Caixa>();
  execucao.leitores[0] = std::thread(ler_tubo, leitura_saida.h, 0, caixa);
  leitura_saida.h = nullptr;  // the reader closes it
  // The Handle is cleared only after the thread exists: if std::thread throws, leitura_erros still
  // owns the pipe.
  execucao.leitores[1] = std::thread(ler_tubo, leitura_erros.h, 1, caixa);
  leitura_erros.h = nullptr;

  using Relogio = std::chrono::steady_clock;
  const auto comeco = Relogio::now();
  // Silence is counted from the launch until the first byte arrives.
  auto ultimo_byte = comeco;
  Linhas linhas[2] = {Linhas(Fluxo::saida, opcoes.linha_maxima), Linhas(Fluxo::erros, opcoes.linha_maxima)};
  bool aberto[2] = {true, true};
  FimDoPrograma fim;
  try {
    while (aberto[0] || aberto[1]) {
      const auto agora = Relogio::now();
      // A limit of zero or less is off.
      const bool passou =
          (opcoes.limite_segundos > 0 && agora - comeco >= std::chrono::duration<double>(opcoes.limite_segundos)) ||
          (opcoes.limite_silencio > 0 && agora - ultimo_byte >= std::chrono::duration<double>(opcoes.limite_silencio));
      if (passou) {
        fim.estourou = true;
        execucao.matar();
        break;
      }
      // The earlier of the two limits wins: with 10 seconds in total, 3 of silence and the last
      // byte at second 4, the wait ends at second 7.
      auto prazo = Relogio::time_point::max();
      if (opcoes.limite_segundos > 0) {
        prazo = std::min(prazo, comeco + std::chrono::duration_cast<Relogio::duration>(
                                             std::chrono::duration<double>(opcoes.limite_segundos)));
      }
      if (opcoes.limite_silencio > 0) {
        prazo = std::min(prazo, ultimo_byte + std::chrono::duration_cast<Relogio::duration>(
                                                  std::chrono::duration<double>(opcoes.limite_silencio)));
      }
      std::deque<Caixa::Bloco> chegados;
      {
        std::unique_lock<std::mutex> guarda(caixa->trava);
        auto pronto = [&] { return !caixa->blocos.empty(); };
        // With no limit there is a plain wait, as the largest time point could overflow inside
        // wait_until.
        if (prazo == Relogio::time_point::max()) {
          caixa->chegou.wait(guarda, pronto);
        } else {
          // On a timeout the queue is empty, nothing is processed, and the check at the top of the
          // loop decides.
          caixa->chegou.wait_until(guarda, prazo, pronto);
        }
        // Takes everything queued in one go, so linha runs without the lock and a slow callback
        // does not hold up the readers.
        chegados.swap(caixa->blocos);
      }
      for (auto& bloco : chegados) {
        if (bloco.dados.empty()) {
          aberto[bloco.fluxo] = false;
          linhas[bloco.fluxo].terminar(linha);
          continue;
        }
        ultimo_byte = Relogio::now();
        linhas[bloco.fluxo].receber(bloco.dados, linha);
      }
    }
  } catch (...) {
    execucao.matar();
    throw;
  }
  // Termination is asynchronous; waiting makes sure the exit code read next is the final one.
  WaitForSingleObject(execucao.processo.h, INFINITE);
  DWORD codigo = 0;
  if (GetExitCodeProcess(execucao.processo.h, &codigo)) fim.codigo = static_cast<int>(codigo);
  return fim;
}

}  // namespace zavudiv::plataforma

// The install progress record, the current install and the cancel event.
#include "instalador.h"

#include <cmath>
#include <limits>

namespace zavudiv::instalador {

namespace {

std::mutex _lock;      // guards _atual only
ProgressoPtr _atual;   // current or last install; null before the first
std::atomic<bool> _cancelar{false};

}  // namespace

Progresso::Progresso(std::string app_id) : app_id_(std::move(app_id)), etapa_(ETAPA_PREPARANDO) {}

std::string Progresso::etapa() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return etapa_;
}

void Progresso::definir_etapa(const std::string& etapa) {
  std::lock_guard<std::mutex> guarda(trava_);
  etapa_ = etapa;
}

std::optional<std::string> Progresso::erro() const {
  std::lock_guard<std::mutex> guarda(trava_);
  return erro_;
}

void Progresso::definir_erro(const std::string& mensagem) {
  std::lock_guard<std::mutex> guarda(trava_);
  erro_ = mensagem;
}

int Progresso::percentual() const {
  if (concluido.load()) return 100;
  const std::int64_t t = total.load();
  if (t <= 0) return 0;
  const std::int64_t f = feito.load();
  if (f <= 0) return 0;
  // feito * 100 could overflow for absurd sizes; long double keeps it exact
  // enough for a whole percentage.
  const long double p = std::floor(static_cast<long double>(f) * 100.0L / static_cast<long double>(t));
  return p >= 99.0L ? 99 : static_cast<int>(p);
}

Json Progresso::para_json() const {
  Json j = Json::object();
  j["app_id"] = app_id_;
  j["etapa"] = etapa();
  j["percentual"] = percentual();
  j["total"] = total.load();
  j["feito"] = feito.load();
  const auto e = erro();
  j["erro"] = e ? Json(*e) : Json(nullptr);
  j["concluido"] = concluido.load();
  j["cancelado"] = cancelado.load();
  return j;
}

bool _terminou(const ProgressoPtr& progresso) {
  return !progresso || progresso->concluido.load() || progresso->cancelado.load() ||
         progresso->erro().has_value();
}

ProgressoPtr em_andamento() {
  std::lock_guard<std::mutex> guarda(_lock);
  return _atual;
}

bool cancelar() {
  {
    std::lock_guard<std::mutex> guarda(_lock);
    if (_terminou(_atual)) return false;
  }
  _cancelar.store(true);
  return true;
}

bool _cancelamento_pedido() { return _cancelar.load(); }
void _pedir_cancelamento() { _cancelar.store(true); }
void _limpar_cancelamento() { _cancelar.store(false); }

void _checar_cancelamento() {
  if (_cancelar.load()) throw Cancelado();
}

std::int64_t _inteiro(const Json& valor) {
  if (valor.is_number_integer()) return valor.get<std::int64_t>();
  if (valor.is_number_float()) {
    const double d = valor.get<double>();
    if (!std::isfinite(d)) return 0;
    if (d >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return 0;
    if (d <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return 0;
    return static_cast<std::int64_t>(d);  // toward zero, like int()
  }
  if (valor.is_string()) {
    const std::string& s = valor.get_ref<const std::string&>();
    try {
      std::size_t usados = 0;
      const long long n = std::stoll(s, &usados, 10);
      // Only a whole integer text counts ("12", " 12 "), not "12abc".
      for (std::size_t i = usados; i < s.size(); ++i) {
        if (s[i] != ' ' && s[i] != '\t') return 0;
      }
      return n;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::int64_t _inteiro(const Json& objeto, const char* chave) {
  if (!objeto.is_object()) return 0;
  auto it = objeto.find(chave);
  if (it == objeto.end()) return 0;
  return _inteiro(*it);
}

}  // namespace zavudiv::instalador

// Desktop notices for news the user has not seen on this machine. Shortly
// after start and then every half hour, the news list is read, the items
// that concern the signed-in account are kept, and each one not notified
// before gets a notice (at most three per check). The first check on a
// machine only records what exists, so a new install is not greeted by a
// burst of notices. Windows shows them through PowerShell; Linux through
// notify-send.
#pragma once

#include <filesystem>
#include <string>

#include "json.h"

namespace zavudiv::avisos_da_area_de_trabalho {

namespace fs = std::filesystem;

inline constexpr int INTERVALO = 1800;      // seconds from the end of a check to the next
inline constexpr int ESPERA_INICIAL = 20;   // seconds from start to the first check
inline constexpr int MAXIMO_POR_VEZ = 3;    // most notices shown by one check
inline constexpr double LIMITE_DO_BALAO = 20.0;  // seconds a notice program may take

// The script PowerShell runs to show the toast document found in the
// environment variable ZAVUDIV_TOAST.
inline constexpr const char* SCRIPT_POWERSHELL =
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType = "
    "WindowsRuntime] > $null;[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, ContentType = "
    "WindowsRuntime] > $null;$x = New-Object Windows.Data.Xml.Dom.XmlDocument; "
    "$x.LoadXml($env:ZAVUDIV_TOAST);$t = [Windows.UI.Notifications.ToastNotification]::new($x);"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier('{1AC14E77-02E7-4E5D-B744-"
    "2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe').Show($t)";

// "avisados.json" in the data folder: the sorted identities notified so far.
fs::path avisados_path();

// Starts the background thread "avisos" and returns at once. Never fails.
void iniciar();

// Runs one check; returns the number of new items found, shown or not (0 on
// a first check, when nobody is signed in, or when nothing concerns the
// account).
int verificar();

// The items that concern the account: those without an "app", and those
// whose "app" is in the account's library or in its store.
Json _da_conta(const Json& itens);

// An item's identity: its "data", "|", its "titulo".
std::string id_novidade(const Json& item);

// XML escaping of a notice text: & < > " '.
std::string _escapar_xml(const std::string& texto);
// The toast document of a notice with these two lines.
std::string _documento_toast(const std::string& titulo, const std::string& texto);

// Shows one notice. Throws when the notice program cannot start or does not
// finish within LIMITE_DO_BALAO (it is killed then).
void _balao(const std::string& titulo, const std::string& texto);

}  // namespace zavudiv::avisos_da_area_de_trabalho

// The program's one form: the volume serial text of drive C: and the
// buttons "Aplicar", which assigns every controller and reader of the device
// database to this computer, and "Cancelar".
#pragma once

#include "Forms.h"
#include "IBDatabase.h"
#include "IBQuery.h"
#include "StdCtrls.h"

#include <string>

class TfmTOVRIN : public TForm {
public:
    VCL_DECLARE_CLASS(TfmTOVRIN)
    explicit TfmTOVRIN(TComponent* AOwner);

    // Components, bound from the stored layout by name.
    TEdit* edSERIALNUM = nullptr;
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TIBDatabase* IBDatabase1 = nullptr;
    TIBQuery* IBQuery1 = nullptr;
    TIBTransaction* IBTransaction1 = nullptr;
    TIBQuery* IBQuery2 = nullptr;
    TIBQuery* IBQuery3 = nullptr;

    // Event handlers, bound from the stored layout by name.
    void Button2Click(TObject* Sender);
    void Button1Click(TObject* Sender);
    void FormCreate(TObject* Sender);

    // The serial number of the volume at <Drive>:\ as eight upper-case
    // hexadecimal digits; "" when it cannot be obtained. Raises nothing.
    std::string GetVolumeSerial(const std::string& Drive);

    void BindField(const std::string& name, TComponent* component) override;
    TNotifyEvent FindMethod(const std::string& name) override;
};

extern TfmTOVRIN* fmTOVRIN;

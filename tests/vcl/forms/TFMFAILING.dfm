object fmFAILING: TfmFAILING
  Caption = 'Failing'
  ClientHeight = 50
  ClientWidth = 50
  OnCreate = FormCreate
end

object fmTOVRIN: TfmTOVRIN
  Left = 364
  Top = 254
  BorderStyle = bsDialog
  Caption = 'Pallumo'
  ClientHeight = 114
  ClientWidth = 116
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'MS Sans Serif'
  Font.Style = []
  OldCreateOrder = False
  Position = poDesktopCenter
  OnCreate = FormCreate
  PixelsPerInch = 96
  TextHeight = 13
  object edSERIALNUM: TEdit
    Left = 8
    Top = 8
    Width = 97
    Height = 30
    TabStop = False
    Font.Charset = DEFAULT_CHARSET
    Font.Color = clWindowText
    Font.Height = -19
    Font.Name = 'Courier New'
    Font.Style = [fsBold]
    ParentFont = False
    ReadOnly = True
    TabOrder = 0
    Text = '00000000'
  end
  object Button1: TButton
    Left = 8
    Top = 48
    Width = 97
    Height = 25
    Caption = 'Aplicar'
    TabOrder = 1
    OnClick = Button1Click
  end
  object Button2: TButton
    Left = 8
    Top = 80
    Width = 97
    Height = 25
    Caption = 'Cancelar'
    TabOrder = 2
    OnClick = Button2Click
  end
  object IBDatabase1: TIBDatabase
    Connected = True
    DatabaseName = 'C:\Pallumo\PALLUMO.FDB'
    Params.Strings = (
      'user_name=SYSDBA')
    PasswordFile = '/etc/pallumo/tovrin.password'
    LoginPrompt = False
    Left = 16
    Top = 72
  end
  object IBQuery1: TIBQuery
    Database = IBDatabase1
    Transaction = IBTransaction1
    SQL.Strings = (
      'UPDATE CONTROLADORA'
      'SET SERIALNUM = :P00')
    Left = 48
    Top = 72
    ParamData = <
      item
        DataType = ftUnknown
        Name = 'P00'
        ParamType = ptUnknown
      end>
  end
  object IBTransaction1: TIBTransaction
    DefaultDatabase = IBDatabase1
    Left = 80
    Top = 72
  end
  object IBQuery2: TIBQuery
    Database = IBDatabase1
    Transaction = IBTransaction1
    SQL.Strings = (
      'UPDATE LEITORA'
      'SET SERIALNUM = :P00')
    Left = 112
    Top = 72
    ParamData = <
      item
        DataType = ftUnknown
        Name = 'P00'
        ParamType = ptUnknown
      end>
  end
  object IBQuery3: TIBQuery
    Database = IBDatabase1
    Transaction = IBTransaction1
    SQL.Strings = (
      'UPDATE LEITORA36'
      'SET SERIALNUM = :P00')
    Left = 144
    Top = 72
    ParamData = <
      item
        DataType = ftUnknown
        Name = 'P00'
        ParamType = ptUnknown
      end>
  end
end
